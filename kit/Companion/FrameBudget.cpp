#include "FrameBudget.h"

#include "../Envelope.h"

namespace tarnwick {

std::size_t FrameBudget::envelopeSize(const Message& message) {
    return cjson::write(cjson::Codec<Envelope>::encode(Envelope::currentVersion, Uuid(), Date(), message)).size();
}

}  // namespace tarnwick
