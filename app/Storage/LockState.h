#pragma once
// The "locked" marker: an empty file in the support folder that exists exactly
// while a lock is in force, so that a relaunch after a crash or a forced quit
// locks again at once.
//
// Every file-system error is swallowed: a marker that was not written means no
// re-lock after a crash, one that was not removed means a re-lock at the next
// launch (only when a usable password record exists). Never throws. The
// functions keep no state; call them from the main thread.

#include <filesystem>

namespace tarnwick::LockState {

// SupportFolder::path() / "locked".
std::filesystem::path markerURL();

// Creates the support folder when needed and writes an empty marker, replacing
// any existing one (mode 0600).
void mark();

// Removes the marker; a missing marker is not an error.
void clear();

}  // namespace tarnwick::LockState
