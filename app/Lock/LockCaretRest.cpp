#include "Lock/LockCaretRest.h"

#include <QGuiApplication>
#include <QStyleHints>

namespace tarnwick {

void LockCaretRest::begin() {
    active_ = true;
    activity();
}

void LockCaretRest::activity() {
    if (!active_) return;
    wake();
    timer_ = timers_.start(kRestAfter, false, [this] { rest(); });
}

void LockCaretRest::end() {
    active_ = false;
    timer_.reset();
    wake();
}

void LockCaretRest::rest() {
    if (flashTimeBeforeRest_) return;
    QStyleHints* hints = QGuiApplication::styleHints();
    flashTimeBeforeRest_ = hints->cursorFlashTime();
    // No flash time: Qt's line edits show the caret steadily.
    hints->setCursorFlashTime(0);
}

void LockCaretRest::wake() {
    if (!flashTimeBeforeRest_) return;
    QGuiApplication::styleHints()->setCursorFlashTime(*flashTimeBeforeRest_);
    flashTimeBeforeRest_.reset();
}

}  // namespace tarnwick
