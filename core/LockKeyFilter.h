#pragma once
// Which key-downs the lock screen drops before any window sees them.
//
// Key codes are the canonical virtual key codes the rest of the system stores and tables (the
// X11 keycode translation happens in the platform layer). Pure; the key sets are built once, on
// first use, and are read-only afterwards, so every function here is callable from any thread.

#include <set>

#include "LockKeyModifiers.h"

namespace tarnwick::LockKeyFilter {

using KeyCode = int;

// The keys the filter names.
enum class Key : KeyCode {
    a = 0,
    z = 6,
    x = 7,
    c = 8,
    v = 9,
    tab = 48,
    space = 49,
    deleteKey = 51,  // "delete" is a C++ keyword
    escape = 53,
    home = 115,
    pageUp = 116,
    forwardDelete = 117,
    end = 119,
    pageDown = 121,
    leftArrow = 123,
    rightArrow = 124,
    downArrow = 125,
    upArrow = 126,
};

constexpr KeyCode code(Key key) {
    return static_cast<KeyCode>(key);
}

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
