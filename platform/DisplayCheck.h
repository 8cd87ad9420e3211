#pragma once
// Whether the X display the program is about to use can be opened, asked
// before the toolkit tries (which aborts the process when it cannot).

#include <optional>
#include <string>

namespace tarnwick {

// nullopt when $DISPLAY opens; otherwise one sentence saying why not. Call
// while the process has one thread (it points stderr elsewhere for a moment).
std::optional<std::string> displayUnavailableReason();

}  // namespace tarnwick
