#pragma once
// Names from the phone go into the log and onto windows; a control character
// there could forge or hide log lines or lay out a window in ways the name's
// owner chose. Pure; any thread.

#include <string>
#include <string_view>

namespace tarnwick {

// `text` without C0, DEL and C1 characters and without bytes that are not UTF-8.
std::string printableText(std::string_view text);

}  // namespace tarnwick
