#pragma once
// Display dimming as the shell sees it: at launch it undoes a dimming that a
// previous run left behind (the "controls.displayDimmed" marker), at
// termination it restores the displays. The gamma itself comes with the
// display controls.

#include "Defaults.h"

namespace tarnwick {

class DisplayDimmer {
public:
    static constexpr const char* kDimmedKey = "controls.displayDimmed";

    static DisplayDimmer& shared();
    explicit DisplayDimmer(Defaults& defaults) : defaults_(defaults) {}

    void start();
    void restore();
    bool isDimmed() const { return dimmed_; }

private:
    Defaults& defaults_;
    bool dimmed_ = false;
};

}  // namespace tarnwick
