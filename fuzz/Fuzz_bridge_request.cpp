// One request line from a hook program, as the bridge server reads it: a line
// either decodes or fails with the JSON reader's decoding error, and a request
// that decodes is written again and reads back to itself.

#include <cstdlib>
#include <string_view>

#include "BridgeWire.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > BridgeRequest::maxSize) return 0;  // the server never reads more
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    BridgeRequest request;
    try {
        request = BridgeCoding::decodeRequest(text);
    } catch (const cjson::DecodingError&) {
        return 0;
    }
    std::string line;
    try {
        line = BridgeCoding::line(request);
    } catch (const cjson::EncodingError&) {
        return 0;  // a value the wire cannot carry (a wait that is not finite)
    }
    if (!(BridgeCoding::decodeRequest(line) == request)) std::abort();
    return 0;
}
