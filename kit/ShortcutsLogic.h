#pragma once
// Reading the shortcuts tool's output: the names its listings print, one per
// line, and the one line that describes a failed run.

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::ShortcutsLogic {

// The non-empty lines, trimmed of spaces and tabs, in order, duplicates kept.
// Lines break at LF, VT, FF, CR (CRLF counts once), U+0085, U+2028, U+2029.
std::vector<std::string> names(std::string_view listOutput);

// The first line of stderr, trimmed and cut to 120 characters; when there is
// none, "Stopped with an error (<exitCode>)".
std::string failureLine(int exitCode, std::string_view stderrText);

}  // namespace tarnwick::ShortcutsLogic
