#pragma once
// Focus readings handed in by a test.

#include "TextFocusSource.h"

namespace tarnwick {

class MemoryTextFocusSource : public TextFocusSource {
public:
    void start() override { running_ = true; }
    void stop() override { running_ = false; }
    bool isRunning() const override { return running_; }
    // One reading, delivered only while running (as the real source drops
    // readings that complete after a stop).
    void deliver(const TextInputFocus& focus) {
        if (running_ && onReading) onReading(focus);
    }

private:
    bool running_ = false;
};

}  // namespace tarnwick
