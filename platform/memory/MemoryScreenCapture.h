#pragma once
// A screen capture that hands out a picture it was given (tests).

#include "ScreenCapture.h"

namespace tarnwick {

class MemoryScreenCapture final : public ScreenCapture {
public:
    QImage screen;  // the whole display; null: nothing can be read
    int captures = 0;

    QImage capture(const QRect& area) override {
        ++captures;
        if (screen.isNull()) return {};
        return screen.copy(area).convertToFormat(QImage::Format_RGB32);
    }
};

}  // namespace tarnwick
