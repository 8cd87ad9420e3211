// A file of Claude Code's sessions folder: the reader takes any bytes, never
// throws, and what it gives keeps the record's promises.

#include <cstdlib>
#include <string_view>

#include "ClaudeLocalData.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto session = ClaudeLocalData::parseSessionFile(text);
    if (session && (session->pid < 1 || session->sessionID.empty())) std::abort();
    return 0;
}
