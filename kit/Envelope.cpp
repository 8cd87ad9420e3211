#include "Envelope.h"

namespace tarnwick {

ByteVector Envelope::encoded() const {
    return cjson::writeBytes(cjson::Codec<Envelope>::encode(*this));
}

Envelope Envelope::decode(std::span<const std::uint8_t> data) {
    return decode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

Envelope Envelope::decode(std::string_view text) {
    return cjson::decode<Envelope>(text);
}

}  // namespace tarnwick
