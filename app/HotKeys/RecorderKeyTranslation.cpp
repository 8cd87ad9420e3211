#include "HotKeys/RecorderKeyTranslation.h"

#include <QKeyEvent>
#include <array>
#include <cctype>
#include <optional>
#include <string_view>

#include "KeyCodeTable.h"

namespace tarnwick {
namespace {

bool isModifierKey(int key) {
    switch (key) {
        case Qt::Key_Shift:
        case Qt::Key_Control:
        case Qt::Key_Meta:
        case Qt::Key_Alt:
        case Qt::Key_AltGr:
        case Qt::Key_CapsLock:
        case Qt::Key_NumLock:
        case Qt::Key_ScrollLock:
        case Qt::Key_Super_L:
        case Qt::Key_Super_R:
        case Qt::Key_Hyper_L:
        case Qt::Key_Hyper_R:
        case Qt::Key_Mode_switch:
            return true;
        default:
            return false;
    }
}

bool isModifierKeysym(std::uint32_t keysym) {
    // Shift_L..Hyper_R, and the ISO level shifts and locks.
    return (keysym >= 0xffe1 && keysym <= 0xffee) || (keysym >= 0xfe01 && keysym <= 0xfe0f) || keysym == 0xff7e;
}

struct QtKeysym {
    int key;
    std::uint32_t keysym;
};

// Keysyms for the keys whose Qt value is not already the keysym.
constexpr std::array<QtKeysym, 16> kSpecialKeys{{
    {Qt::Key_Return, 0xff0d},
    {Qt::Key_Enter, 0xff8d},
    {Qt::Key_Tab, 0xff09},
    {Qt::Key_Backtab, 0xfe20},
    {Qt::Key_Backspace, 0xff08},
    {Qt::Key_Escape, 0xff1b},
    {Qt::Key_Delete, 0xffff},
    {Qt::Key_Insert, 0xff63},
    {Qt::Key_Home, 0xff50},
    {Qt::Key_End, 0xff57},
    {Qt::Key_PageUp, 0xff55},
    {Qt::Key_PageDown, 0xff56},
    {Qt::Key_Left, 0xff51},
    {Qt::Key_Up, 0xff52},
    {Qt::Key_Right, 0xff53},
    {Qt::Key_Down, 0xff54},
}};
// With the keypad modifier: the keypad's own keysyms.
constexpr std::array<QtKeysym, 6> kKeypadSymbols{{
    {Qt::Key_Period, 0xffae},
    {Qt::Key_Asterisk, 0xffaa},
    {Qt::Key_Plus, 0xffab},
    {Qt::Key_Minus, 0xffad},
    {Qt::Key_Slash, 0xffaf},
    {Qt::Key_Equal, 0xffbd},
}};

std::optional<std::uint32_t> keysymForQtKey(int key, bool keypad) {
    if (keypad) {
        if (key >= Qt::Key_0 && key <= Qt::Key_9) return 0xffb0 + static_cast<std::uint32_t>(key - Qt::Key_0);
        for (const auto& k : kKeypadSymbols)
            if (k.key == key) return k.keysym;
    }
    if (key >= Qt::Key_F1 && key <= Qt::Key_F20) return 0xffbe + static_cast<std::uint32_t>(key - Qt::Key_F1);
    for (const auto& k : kSpecialKeys)
        if (k.key == key) return k.keysym;
    // Printable ASCII: Qt's key is the keysym (letters in upper case, which the table accepts).
    if (key >= 0x20 && key <= 0x7e) return static_cast<std::uint32_t>(key);
    return std::nullopt;
}

// Stored key codes are positions on the US keyboard. With Shift held, X11
// and Qt report the shifted symbol; the position is that of its base symbol.
std::optional<int> keyCodeForKeysym(std::uint32_t keysym) {
    if (auto code = keycodes::keyCodeForKeysym(keysym)) return code;
    constexpr std::string_view shifted = "!@#$%^&*()_+{}|:\"<>?~";
    constexpr std::string_view base = "1234567890-=[]\\;',./`";
    if (keysym < 0x80) {
        const auto at = shifted.find(static_cast<char>(keysym));
        if (at != std::string_view::npos) return keycodes::keyCodeForKeysym(static_cast<unsigned char>(base[at]));
    }
    return std::nullopt;
}

// What the key at a stored position types without modifiers, upper-cased;
// empty for keys that type nothing printable.
std::string charactersIgnoringModifiers(int keyCode) {
    const auto keysym = keycodes::keysymForKeyCode(keyCode);
    if (!keysym) return {};
    const auto s = *keysym;
    if (s >= 0xffb0 && s <= 0xffb9) return std::string(1, static_cast<char>('0' + (s - 0xffb0)));
    // The keypad's symbols type what their Qt keys name.
    for (const auto& k : kKeypadSymbols)
        if (k.keysym == s) return std::string(1, static_cast<char>(k.key));
    if (s < 0x20 || s > 0x7e) return {};
    return std::string(1, static_cast<char>(std::toupper(static_cast<int>(s))));
}

std::int64_t flagsForQtModifiers(Qt::KeyboardModifiers m) {
    std::int64_t flags = 0;
    if (m & Qt::ShiftModifier) flags |= keycodes::kShift;
    if (m & Qt::ControlModifier) flags |= keycodes::kControl;
    if (m & Qt::AltModifier) flags |= keycodes::kOption;
    if (m & Qt::MetaModifier) flags |= keycodes::kCommand;
    return flags;
}

}  // namespace

RecorderKeyPress recorderKeyPress(const QKeyEvent& event) {
    RecorderKeyPress press;
    press.modifiers = flagsForQtModifiers(event.modifiers());
    const auto nativeKeysym = event.nativeVirtualKey();
    if (isModifierKey(event.key()) || isModifierKeysym(nativeKeysym)) {
        press.kind = RecorderKeyPress::Kind::modifierOnly;
        return press;
    }
    std::optional<int> code;
    if (nativeKeysym != 0) code = keyCodeForKeysym(nativeKeysym);
    if (!code) {
        if (auto keysym = keysymForQtKey(event.key(), event.modifiers() & Qt::KeypadModifier))
            code = keyCodeForKeysym(*keysym);
    }
    if (!code) {
        press.kind = RecorderKeyPress::Kind::unmapped;
        return press;
    }
    press.keyCode = *code;
    press.characters = charactersIgnoringModifiers(*code);
    return press;
}

}  // namespace tarnwick
