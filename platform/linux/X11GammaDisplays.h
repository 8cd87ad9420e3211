#pragma once
// Gamma ramps of the X server's CRTCs (RandR), on a connection of our own.
// The displays are the CRTCs that drive at least one output. Local input is
// read from XInput2 raw key and button events on the root window (a scroll is
// a button; motion is not selected), selected only while listening; screen
// changes from RandR's notices. Both are gathered by poll() without blocking.

#include <memory>

#include "GammaDisplays.h"

namespace tarnwick {

class X11GammaDisplays : public GammaDisplays {
public:
    // `display`: an X display name; empty for $DISPLAY.
    explicit X11GammaDisplays(const char* display = nullptr);
    ~X11GammaDisplays() override;
    X11GammaDisplays(const X11GammaDisplays&) = delete;
    X11GammaDisplays& operator=(const X11GammaDisplays&) = delete;

    bool isAvailable() const;

    std::vector<std::uint32_t> displays() override;
    std::optional<Ramp> read(std::uint32_t display) override;
    bool write(std::uint32_t display, const Ramp& ramp) override;
    Activity poll() override;
    void listenForInput(bool on) override;
    // For tests: the events the server has sent and nobody has read yet.
    int backlog();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick
