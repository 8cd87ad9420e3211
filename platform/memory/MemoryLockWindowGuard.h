#pragma once
// A lock-window guard that only records what it was asked and reports the
// repairs a test hands it; used by tests and where there is no display server.

#include <utility>
#include <vector>

#include "LockWindowGuard.h"

namespace tarnwick {

class MemoryLockWindowGuard : public LockWindowGuard {
public:
    std::vector<KeptWindow> kept;
    bool keeping = false;
    bool intact = true;  // what isIntact() answers; enforce() makes it true again
    int enforces = 0, stops = 0;
    Listener listener;

    void setListener(Listener l) override { listener = std::move(l); }
    bool keep(std::vector<KeptWindow> windows) override {
        kept = std::move(windows);
        keeping = true;
        return true;
    }
    void stop() override {
        ++stops;
        keeping = false;
        kept.clear();
    }
    bool enforce() override {
        ++enforces;
        const bool repaired = !intact;
        intact = true;
        return repaired;
    }
    bool isIntact() override { return intact; }

    // As the display server's report of another program's change would arrive.
    void report(const Repair& repair) {
        if (keeping && listener) listener(repair);
    }
};

}  // namespace tarnwick
