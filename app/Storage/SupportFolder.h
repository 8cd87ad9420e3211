#pragma once
// The per-user folder that holds every file the application owns: the
// password record, the lock marker, the log, the failed-attempt photos and the
// agent-bridge socket.
//
// Location: $XDG_DATA_HOME/app.tarnwick.Tarnwick when XDG_DATA_HOME is an
// absolute path, else $HOME/.local/share/app.tarnwick.Tarnwick (HOME falling
// back to the password database). The environment is read at every call, so a
// test points everything at a temporary folder by setting XDG_DATA_HOME (or
// HOME) before it calls in. When no home can be found at all the path lies
// under "/nonexistent", so that every file operation fails instead of writing
// into the working folder.
//
// Thread safety: every function may be called from any thread (they keep no
// state), as long as nobody changes the environment at the same time.

#include <filesystem>
#include <string_view>

#include "XdgPaths.h"

namespace tarnwick {

// The application's bundle identifier; the support folder's name and the
// prefix of identifiers derived from it.
inline constexpr std::string_view kBundleIdentifier = xdg::kAppIdentifier;

namespace SupportFolder {

// The user's data folder: $XDG_DATA_HOME or ~/.local/share.
std::filesystem::path dataHome();

// dataHome() / "app.tarnwick.Tarnwick".
std::filesystem::path path();

// dataHome() / "Tarnwick": the folder name older versions used. Nothing writes
// it any more; the stored-data erasure removes it.
std::filesystem::path legacyPath();

// Creates `folder` with every missing parent. Each folder this call creates
// gets mode 0700 exactly, whatever the umask; a folder that already exists
// keeps its mode. Answers whether `folder` is a folder afterwards. Never throws.
bool createFolder(const std::filesystem::path& folder);

// createFolder(path()).
bool ensureExists();

// Whether `file` is a regular file (not a link to one) whose real path lies
// inside the support folder or the legacy folder. Paths kept in the settings
// come from a file anyone can edit; only what this answers true for may be
// deleted through them.
bool ownsFile(const std::filesystem::path& file);

// Deletes `file` when ownsFile() allows it; answers whether it was deleted.
// Never throws.
bool removeOwnedFile(const std::filesystem::path& file);

}  // namespace SupportFolder

}  // namespace tarnwick
