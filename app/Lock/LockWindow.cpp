#include "Lock/LockWindow.h"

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

bool LockWindow::eventFilter(QObject*, QEvent* event) {
    if (event->type() == QEvent::MouseButtonPress && onPointerDown_) {
        // The callback may move the input to this window; it never deletes it.
        onPointerDown_();
    }
    return false;
}

}  // namespace tarnwick
