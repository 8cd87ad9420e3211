#pragma once
// A key as the X server reports it (key code and core modifier state) turned
// into the key event a Qt widget expects. The input guard needs this for keys
// that reach it through an XInput2 device grab, which Qt itself does not read.
//
// Any thread; reads the display's keyboard map.

#include <QCoreApplication>
#include <QKeyEvent>
#include <QString>
#include <QWindow>
#include <cstdint>

typedef struct _XDisplay Display;

namespace tarnwick {

struct X11TranslatedKey {
    int key = 0;  // Qt::Key, 0 when the key has no Qt name
    Qt::KeyboardModifiers modifiers;
    QString text;
    std::uint32_t keysym = 0;
};

// `state` is the core state: modifier bits, with the keyboard group in bits 13 and 14.
X11TranslatedKey translateX11Key(Display* display, unsigned keycode, unsigned state);

// Hands the key to `window` as a press or release, the way Qt hands it a key
// it read itself. Inline and shielded from Xlib's macros (KeyPress), which hide
// Qt's names in any file that includes Xlib first.
#pragma push_macro("KeyPress")
#pragma push_macro("KeyRelease")
#undef KeyPress
#undef KeyRelease
inline void sendX11Key(QWindow* window, bool press, const X11TranslatedKey& key, unsigned keycode, unsigned state,
                       bool repeat) {
    QKeyEvent event(press ? QEvent::KeyPress : QEvent::KeyRelease, key.key, key.modifiers, keycode, key.keysym, state,
                    key.text, repeat);
    QCoreApplication::sendEvent(window, &event);
}
#pragma pop_macro("KeyRelease")
#pragma pop_macro("KeyPress")

}  // namespace tarnwick
