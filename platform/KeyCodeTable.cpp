#include "KeyCodeTable.h"

#include <array>
#include <utility>

namespace tarnwick::keycodes {
namespace {

struct Entry {
    int keyCode;
    std::uint32_t keysym;
};

// Stored key codes are positions on the US keyboard; keysyms are the symbols
// those positions carry on a US layout.
constexpr std::array<Entry, 109> kTable{{
    {0, 0x61},    {1, 0x73},    {2, 0x64},    {3, 0x66},    {4, 0x68},    {5, 0x67},    {6, 0x7a},
    {7, 0x78},    {8, 0x63},    {9, 0x76},    {11, 0x62},   {12, 0x71},   {13, 0x77},   {14, 0x65},
    {15, 0x72},   {16, 0x79},   {17, 0x74},   {18, 0x31},   {19, 0x32},   {20, 0x33},   {21, 0x34},
    {22, 0x36},   {23, 0x35},   {24, 0x3d},   {25, 0x39},   {26, 0x37},   {27, 0x2d},   {28, 0x38},
    {29, 0x30},   {30, 0x5d},   {31, 0x6f},   {32, 0x75},   {33, 0x5b},   {34, 0x69},   {35, 0x70},
    {36, 0xff0d},  // Return
    {37, 0x6c},   {38, 0x6a},   {39, 0x27},   {40, 0x6b},   {41, 0x3b},   {42, 0x5c},   {43, 0x2c},
    {44, 0x2f},   {45, 0x6e},   {46, 0x6d},   {47, 0x2e},
    {48, 0xff09},  // Tab
    {49, 0x20},    // space
    {50, 0x60},    // grave
    {51, 0xff08},  // BackSpace
    {53, 0xff1b},  // Escape
    {54, 0xffec},  // Super_R
    {55, 0xffeb},  // Super_L
    {56, 0xffe1},  // Shift_L
    {57, 0xffe5},  // Caps_Lock
    {58, 0xffe9},  // Alt_L
    {59, 0xffe3},  // Control_L
    {60, 0xffe2},  // Shift_R
    {61, 0xffea},  // Alt_R
    {62, 0xffe4},  // Control_R
    {64, 0xffce},  // F17
    {65, 0xffae},  // KP_Decimal
    {67, 0xffaa},  // KP_Multiply
    {69, 0xffab},  // KP_Add
    {71, 0xff7f},  // Num_Lock (the keypad's clear key)
    {75, 0xffaf},  // KP_Divide
    {76, 0xff8d},  // KP_Enter
    {78, 0xffad},  // KP_Subtract
    {79, 0xffcf},  // F18
    {80, 0xffd0},  // F19
    {81, 0xffbd},  // KP_Equal
    {82, 0xffb0}, {83, 0xffb1}, {84, 0xffb2}, {85, 0xffb3}, {86, 0xffb4}, {87, 0xffb5}, {88, 0xffb6},
    {89, 0xffb7},
    {90, 0xffd1},  // F20
    {91, 0xffb8}, {92, 0xffb9},
    {96, 0xffc2},   // F5
    {97, 0xffc3},   // F6
    {98, 0xffc4},   // F7
    {99, 0xffc0},   // F3
    {100, 0xffc5},  // F8
    {101, 0xffc6},  // F9
    {103, 0xffc8},  // F11
    {105, 0xffca},  // F13
    {106, 0xffcd},  // F16
    {107, 0xffcb},  // F14
    {109, 0xffc7},  // F10
    {111, 0xffc9},  // F12
    {113, 0xffcc},  // F15
    {114, 0xff63},  // Insert (the help key)
    {115, 0xff50},  // Home
    {116, 0xff55},  // Prior
    {117, 0xffff},  // Delete (forward delete)
    {118, 0xffc1},  // F4
    {119, 0xff57},  // End
    {120, 0xffbf},  // F2
    {121, 0xff56},  // Next
    {122, 0xffbe},  // F1
    {123, 0xff51},  // Left
    {124, 0xff53},  // Right
    {125, 0xff54},  // Down
    {126, 0xff52},  // Up
}};

}  // namespace

std::optional<std::uint32_t> keysymForKeyCode(int keyCode) {
    for (const auto& e : kTable)
        if (e.keyCode == keyCode) return e.keysym;
    return std::nullopt;
}

std::optional<int> keyCodeForKeysym(std::uint32_t keysym) {
    if (keysym >= 0x41 && keysym <= 0x5a) keysym += 0x20;  // upper-case letter
    if (keysym == 0xfe20) keysym = 0xff09;                 // ISO_Left_Tab is shift-Tab
    for (const auto& e : kTable)
        if (e.keysym == keysym) return e.keyCode;
    return std::nullopt;
}

std::uint32_t x11MaskForFlags(std::uint32_t flags) {
    std::uint32_t m = 0;
    if (flags & kShift) m |= kX11Shift;
    if (flags & kControl) m |= kX11Control;
    if (flags & kOption) m |= kX11Mod1;
    if (flags & kCommand) m |= kX11Mod4;
    return m;
}

std::uint32_t x11MaskForHotKeyModifiers(std::uint32_t mods) {
    std::uint32_t m = 0;
    if (mods & kHotKeyShift) m |= kX11Shift;
    if (mods & kHotKeyControl) m |= kX11Control;
    if (mods & kHotKeyOption) m |= kX11Mod1;
    if (mods & kHotKeyCommand) m |= kX11Mod4;
    return m;
}

std::uint32_t flagsForX11Mask(std::uint32_t state) {
    std::uint32_t f = 0;
    if (state & kX11Shift) f |= kShift;
    if (state & kX11Control) f |= kControl;
    if (state & kX11Mod1) f |= kOption;
    if (state & kX11Mod4) f |= kCommand;
    return f;
}

}  // namespace tarnwick::keycodes
