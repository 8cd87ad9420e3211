#include "Lock/LockWindow.h"

#include <QBackingStore>
#include <QEvent>
#include <QImage>
#include <QScreen>
#include <QWindow>
#include <cstdint>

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

std::vector<std::uint32_t> LockWindow::ownDrawing(const QRect& area) const {
    // Qt paints and puts on the screen in one go, so between its paints the
    // backing store holds what the screen was last given. On the raster
    // backing store that is an image in the server's own pixels.
    QBackingStore* store = backingStore();
    QPaintDevice* device = store ? store->paintDevice() : nullptr;
    if (!device || device->devType() != QInternal::Image) return {};
    const auto* image = static_cast<const QImage*>(device);
    const bool rgb = image->format() == QImage::Format_RGB32 || image->format() == QImage::Format_ARGB32 ||
                     image->format() == QImage::Format_ARGB32_Premultiplied;
    if (!rgb || area.isEmpty() || !image->rect().contains(area)) return {};
    // Filled row by row as it grows: cleared first, a whole window's would be written twice.
    std::vector<std::uint32_t> pixels;
    pixels.reserve(std::size_t(area.width()) * std::size_t(area.height()));
    for (int y = 0; y < area.height(); ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(image->constScanLine(area.top() + y)) + area.left();
        pixels.insert(pixels.end(), row, row + area.width());
    }
    return pixels;
}

}  // namespace tarnwick
