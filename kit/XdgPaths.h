#pragma once
// The per-user base folders of the XDG base-directory rules. A relative
// XDG_* value is ignored, as the rules ask, so a hostile environment cannot
// point our files at the working folder. Pure POSIX: the application, the
// platform layer and the hook program share it.

#include <filesystem>

namespace tarnwick::xdg {

// $HOME, else the password database's home folder, else "/nonexistent" so
// that every file operation fails instead of writing somewhere unexpected.
std::filesystem::path homeFolder();
// $XDG_CONFIG_HOME, else ~/.config.
std::filesystem::path configHome();
// $XDG_DATA_HOME, else ~/.local/share.
std::filesystem::path dataHome();

// The identifier our per-user folders are named after.
inline constexpr const char* kAppIdentifier = "app.tarnwick.Tarnwick";

}  // namespace tarnwick::xdg
