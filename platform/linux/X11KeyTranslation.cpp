#include "linux/X11KeyTranslation.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

namespace tarnwick {
namespace {

struct KeyName {
    std::uint32_t keysym;
    int key;
};

// Keys whose Qt name is not their character.
constexpr KeyName kNamedKeys[] = {
    {XK_Escape, Qt::Key_Escape},       {XK_Tab, Qt::Key_Tab},
    {XK_ISO_Left_Tab, Qt::Key_Backtab}, {XK_BackSpace, Qt::Key_Backspace},
    {XK_Return, Qt::Key_Return},       {XK_KP_Enter, Qt::Key_Enter},
    {XK_Insert, Qt::Key_Insert},       {XK_KP_Insert, Qt::Key_Insert},
    {XK_Delete, Qt::Key_Delete},       {XK_KP_Delete, Qt::Key_Delete},
    {XK_Pause, Qt::Key_Pause},         {XK_Print, Qt::Key_Print},
    {XK_Home, Qt::Key_Home},           {XK_KP_Home, Qt::Key_Home},
    {XK_End, Qt::Key_End},             {XK_KP_End, Qt::Key_End},
    {XK_Left, Qt::Key_Left},           {XK_KP_Left, Qt::Key_Left},
    {XK_Up, Qt::Key_Up},               {XK_KP_Up, Qt::Key_Up},
    {XK_Right, Qt::Key_Right},         {XK_KP_Right, Qt::Key_Right},
    {XK_Down, Qt::Key_Down},           {XK_KP_Down, Qt::Key_Down},
    {XK_Prior, Qt::Key_PageUp},        {XK_KP_Prior, Qt::Key_PageUp},
    {XK_Next, Qt::Key_PageDown},       {XK_KP_Next, Qt::Key_PageDown},
    {XK_Shift_L, Qt::Key_Shift},       {XK_Shift_R, Qt::Key_Shift},
    {XK_Control_L, Qt::Key_Control},   {XK_Control_R, Qt::Key_Control},
    {XK_Alt_L, Qt::Key_Alt},           {XK_Alt_R, Qt::Key_Alt},
    {XK_Meta_L, Qt::Key_Meta},         {XK_Meta_R, Qt::Key_Meta},
    {XK_Super_L, Qt::Key_Meta},        {XK_Super_R, Qt::Key_Meta},
    {XK_ISO_Level3_Shift, Qt::Key_AltGr}, {XK_Caps_Lock, Qt::Key_CapsLock},
    {XK_Num_Lock, Qt::Key_NumLock},    {XK_Scroll_Lock, Qt::Key_ScrollLock},
    {XK_Menu, Qt::Key_Menu},
};

bool isKeypad(std::uint32_t keysym) { return keysym >= XK_KP_Space && keysym <= XK_KP_Equal; }

}  // namespace

X11TranslatedKey translateX11Key(Display* display, unsigned keycode, unsigned state) {
    X11TranslatedKey out;
    unsigned consumed = 0;
    KeySym keysym = NoSymbol;
    if (!display || !XkbLookupKeySym(display, static_cast<KeyCode>(keycode), state, &consumed, &keysym)) return out;
    out.keysym = static_cast<std::uint32_t>(keysym);

    if (state & ShiftMask) out.modifiers |= Qt::ShiftModifier;
    if (state & ControlMask) out.modifiers |= Qt::ControlModifier;
    if (state & Mod1Mask) out.modifiers |= Qt::AltModifier;
    if (state & Mod4Mask) out.modifiers |= Qt::MetaModifier;
    if (isKeypad(out.keysym)) out.modifiers |= Qt::KeypadModifier;

    for (const auto& named : kNamedKeys) {
        if (named.keysym == out.keysym) {
            out.key = named.key;
            if (named.key == Qt::Key_Return || named.key == Qt::Key_Enter) out.text = QStringLiteral("\r");
            if (named.key == Qt::Key_Tab) out.text = QStringLiteral("\t");
            if (named.key == Qt::Key_Escape) out.text = QString(QChar(0x1b));
            if (named.key == Qt::Key_Backspace) out.text = QString(QChar(0x08));
            return out;
        }
    }
    if (out.keysym >= XK_F1 && out.keysym <= XK_F35) {
        out.key = Qt::Key_F1 + static_cast<int>(out.keysym - XK_F1);
        return out;
    }
    const char32_t ucs = xkb_keysym_to_utf32(out.keysym);
    if (ucs == 0) return out;
    out.text = QString::fromUcs4(&ucs, 1);
    // Letters are named by their upper-case form whatever the shift state.
    out.key = static_cast<int>(QChar::toUpper(ucs));
    if ((state & ControlMask) && ucs >= 0x40 && ucs < 0x80) out.text = QString(QChar(static_cast<char16_t>(ucs & 0x1f)));
    return out;
}

}  // namespace tarnwick
