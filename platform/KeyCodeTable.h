#pragma once
// Stored shortcuts keep the key codes and modifier flags of the platform the
// settings format came from (they are persisted in the user's settings and
// shown by the recorder). This is the one table between those codes and X11
// keysyms and modifier masks; the hot-key grabber and the lock screen's key
// filter both use it. Keysyms are the numeric values of the X protocol, so
// callers need no X11 header.

#include <cstdint>
#include <optional>

namespace tarnwick::keycodes {

// Stored modifier flag bits.
inline constexpr std::uint32_t kShift = 0x20000;
inline constexpr std::uint32_t kControl = 0x40000;
inline constexpr std::uint32_t kOption = 0x80000;
inline constexpr std::uint32_t kCommand = 0x100000;
inline constexpr std::uint32_t kModifierMask = 0x1E0000;

// The compact modifier form handed to hot-key registration.
inline constexpr std::uint32_t kHotKeyCommand = 0x100;
inline constexpr std::uint32_t kHotKeyShift = 0x200;
inline constexpr std::uint32_t kHotKeyOption = 0x800;
inline constexpr std::uint32_t kHotKeyControl = 0x1000;

// X11 modifier masks (core protocol values).
inline constexpr std::uint32_t kX11Shift = 1u << 0;
inline constexpr std::uint32_t kX11Lock = 1u << 1;
inline constexpr std::uint32_t kX11Control = 1u << 2;
inline constexpr std::uint32_t kX11Mod1 = 1u << 3;  // Alt
inline constexpr std::uint32_t kX11Mod2 = 1u << 4;  // Num Lock on most layouts
inline constexpr std::uint32_t kX11Mod4 = 1u << 6;  // Super

// The key code of the L key, the default lock shortcut's key.
inline constexpr int kKeyCodeL = 37;

// The X11 keysym of a stored key code (letters as their lower-case keysym);
// nullopt for a code with no key on X11.
std::optional<std::uint32_t> keysymForKeyCode(int keyCode);
// The stored key code of a keysym; upper- and lower-case letters give the same
// code. nullopt for a keysym the table does not hold.
std::optional<int> keyCodeForKeysym(std::uint32_t keysym);

// command → Super (Mod4), option → Alt (Mod1), control → Control, shift → Shift.
std::uint32_t x11MaskForFlags(std::uint32_t flags);
std::uint32_t x11MaskForHotKeyModifiers(std::uint32_t mods);
// The stored flags for an X11 event state; Lock and Num Lock are ignored.
std::uint32_t flagsForX11Mask(std::uint32_t x11State);

}  // namespace tarnwick::keycodes
