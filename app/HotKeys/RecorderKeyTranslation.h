#pragma once
// Qt's key events in the stored key codes and modifier flags the shortcuts
// keep. This is the recorder's one link to the key-code table: a key is
// identified by its X11 keysym (the event's native key where the platform
// gives one, else the keysym of Qt's key) and the table turns the keysym into
// the stored code. Super is command, Alt is option.

#include "HotKeys/ShortcutRecorder.h"

class QKeyEvent;

namespace tarnwick {

RecorderKeyPress recorderKeyPress(const QKeyEvent& event);

}  // namespace tarnwick
