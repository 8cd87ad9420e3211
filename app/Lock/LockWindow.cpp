#include "Lock/LockWindow.h"

#include <QCoreApplication>
#include <QEvent>
#include <QScreen>
#include <QWindow>

#include "Lock/LockPanelLayout.h"

namespace tarnwick {

LockWindow::LockWindow(QScreen* screen, std::optional<DisplayId> displayId)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::X11BypassWindowManagerHint | Qt::WindowDoesNotAcceptFocus),
      displayId_(displayId) {
    // Focus comes from the keyboard grab and our own activation; the window
    // manager has no say over an override-redirect window.
    setWindowFlag(Qt::WindowDoesNotAcceptFocus, false);
    setAttribute(Qt::WA_DeleteOnClose, false);
    setAutoFillBackground(true);
    builtCompact_ = isCompactScreen(screen->geometry().height());
    coverScreen(screen);
    winId();  // the native window exists from now on, so the guard can grab it
    if (windowHandle()) windowHandle()->installEventFilter(this);
}

LockWindow::~LockWindow() {
    if (windowHandle()) windowHandle()->removeEventFilter(this);
}

void LockWindow::coverScreen(QScreen* screen) {
    if (windowHandle()) windowHandle()->setScreen(screen);
    const QRect logical = screen->geometry();
    // Qt keeps a screen's origin in native pixels and scales only its size.
    // Known before the window moves: what it shows follows the frame.
    const qreal ratio = screen->devicePixelRatio();
    nativeFrame_ = QRect(logical.topLeft(), QSize(qRound(logical.width() * ratio), qRound(logical.height() * ratio)));
    setGeometry(logical);
}

bool LockWindow::event(QEvent* event) {
    if (event->type() != QEvent::UpdateRequest || !ownPainting_ || painting_) return QWidget::event(event);
    bool handled = false;
    painting_ = true;
    ownPainting_([&] { handled = QWidget::event(event); });
    painting_ = false;
    return handled;
}

bool LockWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonPress && onPointerDown_) {
        // The callback may move the input to this window; it never deletes it.
        onPointerDown_();
    }
    // Qt paints the window and puts it on the screen as its native window
    // takes this event: it is taken here and handed on inside the lock's own painting.
    if (event->type() == QEvent::UpdateRequest && ownPainting_ && !painting_) {
        painting_ = true;
        ownPainting_([&] { QCoreApplication::sendEvent(watched, event); });
        painting_ = false;
        return true;
    }
    return false;
}

}  // namespace tarnwick
