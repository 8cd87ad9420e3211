#pragma once
// The system coming back from sleep. The observer runs on the GUI thread,
// once per wake-up, and never after this object is destroyed.

#include <functional>

namespace tarnwick {

class SystemWake {
public:
    virtual ~SystemWake() = default;
    // Replaces an earlier observer; empty to stop observing.
    virtual void observe(std::function<void()> onWake) = 0;
};

}  // namespace tarnwick
