#include "FrameBudget.h"

#include "../Envelope.h"

namespace tarnwick {

std::size_t FrameBudget::envelopeSize(const Message& message) {
    return cjson::encode(Envelope{Envelope::currentVersion, Uuid(), Date(), message}).size();
}

}  // namespace tarnwick
