#pragma once
// A copy of what a part of the display shows now: the desktop and every
// window on it. The lock screen takes one before its windows appear, to blur
// it behind the lock panel.
//
// Taking the copy and reading its pixels are two steps, so that the lock
// need not wait for the pixels: `snapshot` is quick (the display keeps the
// copy on its side) and returns only once the copy is made, so a window shown
// after it cannot be in it; `read` fetches the pixels and may take a while.

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <memory>
#include <vector>

namespace tarnwick {

class ScreenSnapshot {
public:
    virtual ~ScreenSnapshot() = default;
    // The pixels as they were when the snapshot was taken, in the display
    // server's own pixels; opaque (QImage::Format_RGB32); a null image when
    // they cannot be had. Callable from any thread, once at a time; the
    // snapshot may outlive the capture that took it (reading then fails).
    virtual QImage read() = 0;
    // A small picture of the copy, `grid` points spread evenly over it: point
    // (i, j) is the copy's pixel at `samplePoint`. Quick (one round trip to
    // the display, however many points), for a first look at the copy while
    // it is still to be read. Any thread; a null image when it cannot be had.
    virtual QImage sample(QSize grid) {
        (void)grid;
        return {};
    }
};

// The copy's pixel that stands for cell (i, j) of a `grid` over a copy of
// `size`: the cell's centre.
inline QPoint samplePoint(QSize size, QSize grid, int i, int j) {
    return {int((2 * qint64(i) + 1) * size.width() / (2 * qint64(grid.width()))),
            int((2 * qint64(j) + 1) * size.height() / (2 * qint64(grid.height())))};
}

// A point in what this program has sent the display, to wait for.
class DisplayMark {
public:
    virtual ~DisplayMark() = default;
    // Returns once the display has handled everything sent before the mark
    // was taken, or has gone. Any thread, once.
    virtual void wait() = 0;
};

class ScreenCapture {
public:
    virtual ~ScreenCapture() = default;
    // Marks what the GUI thread has sent the display so far: the lock windows
    // and their first pictures. Reading a snapshot only once the mark is
    // passed keeps the display from serving the read ahead of the cover.
    // None where the display cannot be asked. Call from the GUI thread.
    virtual std::unique_ptr<DisplayMark> markShown() { return nullptr; }
    // One snapshot per area, in order, taken together (the lock takes one, of
    // the whole screen over every monitor): each area in the display server's
    // own pixels, cut to the display; none for an area of which nothing can be
    // read. Call from one thread at a time.
    virtual std::vector<std::unique_ptr<ScreenSnapshot>> snapshots(const std::vector<QRect>& areas) = 0;

    std::unique_ptr<ScreenSnapshot> snapshot(const QRect& area) {
        auto taken = snapshots({area});
        return taken.empty() ? nullptr : std::move(taken.front());
    }
    // Both steps at once.
    QImage capture(const QRect& area) {
        const auto taken = snapshot(area);
        return taken ? taken->read() : QImage();
    }
};

}  // namespace tarnwick
