#pragma once
// Hands a file or folder to the desktop's default application: `xdg-open`
// started with the path as its one argument (no shell, so nothing in a file
// name can change the command). Only absolute paths are passed, so a name
// cannot be taken for an option. Does not wait for the program.

#include <filesystem>

namespace tarnwick {

// False when the path is not absolute or xdg-open could not be started.
bool openWithDesktop(const std::filesystem::path& path);

}  // namespace tarnwick
