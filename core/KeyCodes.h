#pragma once
// The one vocabulary of keys and modifiers: the key codes and modifier flags
// the system stores (in the user's shortcuts), tables and compares. Key codes
// are positions on the US keyboard, modifier flags the bits of a stored
// shortcut; both are persisted, so they are never renumbered. Every other form
// is a mapping from these: the compact hot-key modifiers and the lock filter's
// modifier set here, the X11 keysyms and masks in the platform's key-code
// table. Pure constants and constexpr functions, callable from any thread.

#include <cstdint>

#include "LockKeyModifiers.h"

namespace tarnwick::keycodes {

using KeyCode = int;

// The keys the system names; any other key is known by its code alone.
enum class Key : KeyCode {
    a = 0,
    z = 6,
    x = 7,
    c = 8,
    v = 9,
    returnKey = 36,  // "return" is a C++ keyword
    l = 37,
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

// Stored modifier flag bits.
inline constexpr std::uint32_t kShift = 0x20000;
inline constexpr std::uint32_t kControl = 0x40000;
inline constexpr std::uint32_t kOption = 0x80000;
inline constexpr std::uint32_t kCommand = 0x100000;
// Set by the keyboard for the function and navigation keys, never part of a shortcut.
inline constexpr std::uint32_t kFunction = 0x800000;
// The four modifiers a shortcut is made of.
inline constexpr std::uint32_t kModifierMask = kShift | kControl | kOption | kCommand;

// The compact modifier form handed to hot-key registration.
inline constexpr std::uint32_t kHotKeyCommand = 0x100;
inline constexpr std::uint32_t kHotKeyShift = 0x200;
inline constexpr std::uint32_t kHotKeyOption = 0x800;
inline constexpr std::uint32_t kHotKeyControl = 0x1000;

// Stored flags in the hot-key form; other bits are dropped.
constexpr std::uint32_t hotKeyModifiers(std::uint64_t flags) {
    std::uint32_t m = 0;
    if (flags & kCommand) m |= kHotKeyCommand;
    if (flags & kShift) m |= kHotKeyShift;
    if (flags & kOption) m |= kHotKeyOption;
    if (flags & kControl) m |= kHotKeyControl;
    return m;
}

// Stored flags as the lock screen's key filter sees them; other bits are dropped.
// The filter's tables speak of a desktop where Command edits text and Control
// reaches the system. Here Control edits (paste, select all, undo, word moves)
// and Super, which the key table reads as Command, belongs to the window
// manager: the two swap roles, so Control-V pastes and Control-C stays blocked
// exactly as Command-V and Command-C do there, and no Super key gets through.
constexpr LockKeyModifiers lockModifiers(std::uint32_t flags) {
    LockKeyModifiers m;
    if (flags & kControl) m |= LockKeyModifiers::command;
    if (flags & kOption) m |= LockKeyModifiers::option;
    if (flags & kCommand) m |= LockKeyModifiers::control;
    if (flags & kShift) m |= LockKeyModifiers::shift;
    if (flags & kFunction) m |= LockKeyModifiers::function;
    return m;
}

}  // namespace tarnwick::keycodes
