#pragma once
// Reads the root window of the X display, which holds what every monitor shows.
// A snapshot is a pixmap on the server, copied from the root window there, so
// taking it moves no pixels; reading fetches them, a band at a time. A
// snapshot's pixmap is freed when the snapshot goes: nothing of the copy
// stays with the server once the lock has read it.

#include <memory>
#include <string>

#include "ScreenCapture.h"

namespace tarnwick {

class X11ScreenCapture final : public ScreenCapture {
public:
    // On its own connection to `displayName` ($DISPLAY when empty), opened at the first snapshot.
    explicit X11ScreenCapture(std::string displayName = {});
    ~X11ScreenCapture() override;
    X11ScreenCapture(const X11ScreenCapture&) = delete;
    X11ScreenCapture& operator=(const X11ScreenCapture&) = delete;

    // Two round trips to the server, however many areas. A snapshot keeps the
    // connection it needs, so it can be read (and dropped) after the capture is gone.
    std::vector<std::unique_ptr<ScreenSnapshot>> snapshots(const std::vector<QRect>& areas) override;
    // On the GUI's own connection to the display, which draws the lock windows.
    std::unique_ptr<DisplayMark> markShown() override;

    struct Connection;

private:
    std::string displayName_;
    std::shared_ptr<Connection> connection_;
};

}  // namespace tarnwick
