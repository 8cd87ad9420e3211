#pragma once
// Which key-downs the lock screen drops before any window sees them.
//
// Key codes are the canonical virtual key codes the rest of the system stores and tables (the
// X11 keycode translation happens in the platform layer). Pure; the key sets are built once, on
// first use, and are read-only afterwards, so every function here is callable from any thread.

#include <set>

#include "KeyCodes.h"
#include "LockKeyModifiers.h"

namespace tarnwick::LockKeyFilter {

using KeyCode = keycodes::KeyCode;

using keycodes::code;
using keycodes::Key;

// F1 to F20 and the system keys (launchpad, mission control and the like): dropped whatever the
// modifiers.
const std::set<KeyCode>& alwaysBlocked();
// Editing within the password field: select all, paste, undo, delete word/line, move the caret.
// Copy and cut are deliberately absent, so nothing typed can leave the field.
const std::set<KeyCode>& commandAllowed();
const std::set<KeyCode>& commandShiftAllowed();
// Keys that the keyboard reports with the function flag set although the user pressed no Fn.
const std::set<KeyCode>& functionNavigationKeys();
// Option-Space, Option-Tab and Option-Escape reach system features; every other Option key types
// a character.
const std::set<KeyCode>& optionBlocked();

// True when the key-down must be dropped.
bool shouldBlock(KeyCode keyCode, LockKeyModifiers modifiers);

}  // namespace tarnwick::LockKeyFilter
