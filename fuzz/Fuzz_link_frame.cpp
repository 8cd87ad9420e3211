// Link frames from the peer: decoding must fail only with frameMalformed, and
// whatever decodes must survive a round trip unchanged.

#include <cstdlib>

#include "Companion/CompanionError.h"
#include "Companion/LinkFrame.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const LinkFrame frame = LinkFrame::decode({data, size});
        if (!(LinkFrame::decode(frame.encoded()) == frame)) std::abort();
    } catch (const CompanionError& e) {
        if (!(e == CompanionError::frameMalformed())) std::abort();
    }
    return 0;
}
