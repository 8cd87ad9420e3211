#pragma once
// Text that a coding agent chose (commands, paths, project names) made safe to
// show to the person deciding about it: nothing in it may hide, reorder or
// fake what is shown. Control characters become their visible pictures,
// format characters that are invisible or reorder text (bidi overrides and
// isolates, zero-width characters, tag characters) become a visible <U+XXXX>
// token, an escape character shows as ␛ so a terminal sequence reads as
// text, and bytes that are not UTF-8 become U+FFFD. Linear in the input; pure.

#include <string>
#include <string_view>

namespace tarnwick::AgentText {

// For one line: line breaks and tabs are made visible as well.
std::string visibleLine(std::string_view text);

// For a block shown line by line (a command): keeps line feeds and tabs.
std::string visibleBlock(std::string_view text);

// The last path component, a trailing "/" ignored; the whole text when it
// has no slash, "/" for the root. Not made visible: callers pass the result
// through visibleLine.
std::string fileName(std::string_view path);

}  // namespace tarnwick::AgentText
