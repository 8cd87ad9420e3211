#pragma once
// The per-user base folders of the XDG base-directory rules, the one lookup
// the application, the platform layer and the hook program share. A relative
// or empty HOME or XDG_* value is ignored, as the rules ask, so a hostile
// environment cannot point our files at the working folder. Pure POSIX.
//
// Every lookup reads the environment through an `Environment` the caller may
// replace (tests pass a table); the default reads the process environment at
// each call. Thread safety: as safe as the environment given; the default is
// safe while nobody changes the process environment at the same time.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tarnwick::xdg {

// One environment variable's value; nullopt when unset.
using Environment = std::function<std::optional<std::string>(const char* name)>;

// The process environment, with an empty value counted as unset.
std::optional<std::string> processEnvironment(const char* name);

// $HOME when absolute, else the password database's home folder, else
// "/nonexistent" so that every file operation fails instead of writing
// somewhere unexpected.
std::filesystem::path homeFolder(const Environment& env = processEnvironment);
// $XDG_CONFIG_HOME when absolute, else ~/.config.
std::filesystem::path configHome(const Environment& env = processEnvironment);
// $XDG_DATA_HOME when absolute, else ~/.local/share.
std::filesystem::path dataHome(const Environment& env = processEnvironment);

// The identifier our per-user folders are named after.
inline constexpr const char* kAppIdentifier = "app.tarnwick.Tarnwick";

// dataHome() / kAppIdentifier: the application's support folder.
std::filesystem::path supportFolder(const Environment& env = processEnvironment);

}  // namespace tarnwick::xdg
