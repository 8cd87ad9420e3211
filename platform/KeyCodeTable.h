#pragma once
// The one table between the stored key codes and modifier flags (KeyCodes.h,
// in core) and X11 keysyms and modifier masks; the hot-key grabber and the lock screen's key
// filter both use it. Keysyms are the numeric values of the X protocol, so
// callers need no X11 header.

#include <cstdint>
#include <optional>

#include "KeyCodes.h"

namespace tarnwick::keycodes {

// X11 modifier masks (core protocol values).
inline constexpr std::uint32_t kX11Shift = 1u << 0;
inline constexpr std::uint32_t kX11Lock = 1u << 1;
inline constexpr std::uint32_t kX11Control = 1u << 2;
inline constexpr std::uint32_t kX11Mod1 = 1u << 3;  // Alt
inline constexpr std::uint32_t kX11Mod2 = 1u << 4;  // Num Lock on most layouts
inline constexpr std::uint32_t kX11Mod4 = 1u << 6;  // Super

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
