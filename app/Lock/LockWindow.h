#pragma once
// One display's lock window: frameless, above every other window, covering the
// whole screen. It bypasses the window manager (override-redirect), so nothing
// can move, hide or stack another window over it.

#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "DisplayTopology.h"

namespace tarnwick {

class LockWindow : public QWidget {
public:
    LockWindow(QScreen* screen, std::optional<DisplayId> displayId);
    ~LockWindow() override;

    std::optional<DisplayId> displayId() const { return displayId_; }
    bool builtCompact() const { return builtCompact_; }
    // Called for every mouse button press that reaches the window, before the widgets see it.
    void setOnPointerDown(std::function<void()> callback) { onPointerDown_ = std::move(callback); }

    void coverScreen(QScreen* screen);
    // The screen's rectangle in the display server's own pixels: the frame the
    // window must keep, whatever another program does to it. Already the new
    // one when the window's move or resize arrives, so that what the window
    // shows can follow it.
    QRect nativeFrame() const { return nativeFrame_; }

    // What the window last put on the screen over `area`, in the display
    // server's pixels: what its backing store holds there, 0xRRGGBB row by
    // row (the top byte means nothing). Empty when that cannot be told.
    std::vector<std::uint32_t> ownDrawing(const QRect& area) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::optional<DisplayId> displayId_;
    bool builtCompact_ = false;
    QRect nativeFrame_;
    std::function<void()> onPointerDown_;
};

}  // namespace tarnwick
