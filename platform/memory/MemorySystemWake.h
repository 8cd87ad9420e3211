#pragma once
// A wake-up that tests announce with wake().

#include "SystemWake.h"

namespace tarnwick {

class MemorySystemWake : public SystemWake {
public:
    void observe(std::function<void()> onWake) override { onWake_ = std::move(onWake); }
    void wake() {
        if (onWake_) onWake_();
    }

private:
    std::function<void()> onWake_;
};

}  // namespace tarnwick
