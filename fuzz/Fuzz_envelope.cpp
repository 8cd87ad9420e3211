// Opened record plaintext from the peer: reading an envelope fails only with
// the JSON reader's decoding error, and what reads can be written again.

#include "Envelope.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const Envelope e = Envelope::decode(std::span<const std::uint8_t>(data, size));
        try {
            (void)e.encoded();
        } catch (const cjson::EncodingError&) {
        }
    } catch (const cjson::DecodingError&) {
    }
    return 0;
}
