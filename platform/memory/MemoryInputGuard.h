#pragma once
// An input guard that only records what it was asked; used by tests and where
// no display server offers grabs.

#include <set>
#include <utility>

#include "InputGuard.h"

namespace tarnwick {

class MemoryInputGuard : public InputGuard {
public:
    StartResult startResult = StartResult::held;
    bool held = false;
    NativeWindow window = 0;
    int starts = 0, reasserts = 0, stops = 0;
    KeyDownFilter filter;
    Observer observer;
    std::set<int> keysDown;
    std::uint32_t modifiers = 0;

    StartResult start(NativeWindow inputWindow) override {
        ++starts;
        window = inputWindow;
        held = startResult == StartResult::held;
        return startResult;
    }
    void setInputWindow(NativeWindow inputWindow) override { window = inputWindow; }
    bool reassert() override {
        ++reasserts;
        if (startResult == StartResult::held) held = true;
        return held;
    }
    void stop() override {
        ++stops;
        held = false;
    }
    bool isHeld() const override { return held; }
    void setKeyDownFilter(KeyDownFilter f) override { filter = std::move(f); }
    void setObserver(Observer o) override { observer = std::move(o); }
    bool isKeyDown(int keyCode) const override { return keysDown.count(keyCode) > 0; }
    std::uint32_t heldModifierFlags() const override { return modifiers; }
};

}  // namespace tarnwick
