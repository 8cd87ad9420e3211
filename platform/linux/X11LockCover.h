#pragma once
// The lock cover over X11: an override-redirect black window as large as the
// screen can ever grow (RandR's largest screen size), so that a screen made
// larger while locked (a monitor plugged in, a dock) is covered before the
// server draws its new part. Under a compositing manager, which has the
// server keep a picture of every top-level window as large as the window, it
// is the screen's size. Whether one runs is asked when the cover is made (and
// again when the screen changes, only ever to grow it): a compositing
// manager started while a full-size cover is up has the server keep a
// picture as large as the cover until it comes down.
//
// Made on a connection of its own whose close-down mode is RetainPermanent,
// so the server keeps the window when the connection ends with the process.
// The window's id is written to a property of the root window
// (_TARNWICK_LOCK_COVER), which outlives the process too; a later run reads
// it and ends the retained resources with XKillClient. A normal removal
// destroys the window and clears the property. Beside it
// (_TARNWICK_LOCK_FOCUS) is the window that had the focus before the first
// cover went up, gone with the last cover.
//
// xcb rather than Xlib: another client may kill this connection, which must
// not end the program. Main thread only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LockCover.h"

struct xcb_connection_t;

namespace tarnwick {

class X11LockCover final : public LockCover {
public:
    // An empty display name means $DISPLAY.
    explicit X11LockCover(std::string displayName = {});
    X11LockCover(const X11LockCover&) = delete;
    X11LockCover& operator=(const X11LockCover&) = delete;
    // A cover still up stays up: the program ends while locked.
    ~X11LockCover() override;

    bool raise() override;
    std::vector<NativeWindow> windows() const override;
    std::optional<NativeWindow> focusBeforeCover() override;
    void removeLeftovers() override;
    void remove() override;

    // The atoms' names, for tests.
    static constexpr const char* kProperty = "_TARNWICK_LOCK_COVER";
    static constexpr const char* kFocusProperty = "_TARNWICK_LOCK_FOCUS";

private:
    struct Size {
        std::uint32_t width = 0, height = 0;
    };
    bool connect();
    void disconnect();
    // The size a cover takes now; none when the root window's cannot be had.
    std::optional<Size> coverSize();
    std::vector<std::uint32_t> recorded(xcb_connection_t* c);
    void record(xcb_connection_t* c, const std::vector<std::uint32_t>& windows);

    std::string displayName_;
    xcb_connection_t* connection_ = nullptr;
    std::uint32_t root_ = 0;
    std::uint32_t atom_ = 0;
    std::uint32_t focusAtom_ = 0;
    std::uint32_t compositorAtom_ = 0;
    std::uint32_t blackPixel_ = 0;
    std::uint32_t window_ = 0;
    Size size_;  // the cover's, while up
};

}  // namespace tarnwick
