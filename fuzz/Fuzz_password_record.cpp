// The password record file as read back from disk: decoding never throws, and
// a record that decodes is written again and reads back to itself.

#include <cstdlib>
#include <string_view>

#include "Auth/PasswordRecord.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto record = PasswordRecord::decode(text);
    if (!record) return 0;
    (void)record->hasUsableIterations();
    const auto again = PasswordRecord::decode(record->encoded());
    if (!again || !(*again == *record)) std::abort();
    return 0;
}
