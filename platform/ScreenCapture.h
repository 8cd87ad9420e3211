#pragma once
// A copy of what a part of the display shows now: the desktop and every
// window on it. The lock screen takes one before its windows appear, to blur
// it behind the lock panel.

#include <QImage>
#include <QRect>

namespace tarnwick {

class ScreenCapture {
public:
    virtual ~ScreenCapture() = default;
    // `area` in the display server's own pixels; a null image when the
    // display cannot be read. The result is opaque (QImage::Format_RGB32).
    virtual QImage capture(const QRect& area) = 0;
};

}  // namespace tarnwick
