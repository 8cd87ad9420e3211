#pragma once
// Display dimming as the shell sees it: started at launch, restored at
// termination. Until the display controls come, nothing can dim the displays:
// start() says dimming is unavailable, and a "controls.displayDimmed" marker
// left by another version stays for a dimmer that can undo it.

#include "Defaults.h"

namespace tarnwick {

class DisplayDimmer {
public:
    static constexpr const char* kDimmedKey = "controls.displayDimmed";

    explicit DisplayDimmer(Defaults& defaults) : defaults_(defaults) {}

    void start();
    void restore();
    bool isDimmed() const { return dimmed_; }

private:
    [[maybe_unused]] Defaults& defaults_;
    bool dimmed_ = false;
};

}  // namespace tarnwick
