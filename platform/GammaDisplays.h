#pragma once
// The displays' gamma ramps, for dimming them to black without putting them
// to sleep, and the local input and screen changes that matter while they are
// dark.
//
// A display is identified by a number that stays the same while it is
// connected. A display without a gamma ramp (size 0) cannot be dimmed: read()
// answers nullopt for it. GUI thread only.

#include <cstdint>
#include <optional>
#include <vector>

namespace tarnwick {

class GammaDisplays {
public:
    struct Ramp {
        std::vector<std::uint16_t> red, green, blue;
        bool operator==(const Ramp&) const = default;
    };
    // What happened since the previous poll().
    struct Activity {
        bool input = false;           // a key, a button or a scroll; pointer motion does not count
        bool screensChanged = false;  // a display came, went or was reconfigured
    };

    virtual ~GammaDisplays() = default;

    virtual std::vector<std::uint32_t> displays() = 0;
    virtual std::optional<Ramp> read(std::uint32_t display) = 0;
    // Ramps of another size than the display's are refused (false).
    virtual bool write(std::uint32_t display, const Ramp& ramp) = 0;
    virtual Activity poll() = 0;
    // Local input is gathered only while listening (off at first): a
    // connection that heard every key but was read only now and then would
    // pile them up, on both ends, until the next read.
    virtual void listenForInput(bool on) { (void)on; }
};

}  // namespace tarnwick
