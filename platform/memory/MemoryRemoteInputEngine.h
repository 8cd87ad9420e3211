#pragma once
// An engine that records what it was asked to post, in order, under the same
// rules as the real one (refused events are not recorded; a refusal lets go
// of held buttons). Tests read it; a session without X uses it and reports
// itself unavailable.

#include <variant>
#include <vector>

#include "RemoteInputEngine.h"

namespace tarnwick {

class MemoryRemoteInputEngine : public RemoteInputEngine {
public:
    struct Released {
        bool operator==(const Released&) const = default;
    };
    using Posted = std::variant<PointerEvent, KeyEvent, Released>;

    bool available = false;
    std::vector<Posted> posted;
    int flushes = 0;

    bool isAvailable() const override { return available; }
    void apply(const PointerEvent& e) override {
        if (!isAllowed()) {
            releaseAll();
            return;
        }
        if (const auto* b = std::get_if<PointerEvent::Button>(&e.value))
            (b->button == PointerButton::left ? leftDown_ : rightDown_) = b->down;
        posted.emplace_back(e);
    }
    void apply(const KeyEvent& e) override {
        if (!isAllowed()) {
            releaseAll();
            return;
        }
        posted.emplace_back(e);
    }
    void releaseAll() override {
        if (leftDown_ || rightDown_) posted.emplace_back(Released{});
        leftDown_ = rightDown_ = false;
    }
    void flush() override { ++flushes; }
    bool holdsButton() const { return leftDown_ || rightDown_; }

private:
    bool leftDown_ = false, rightDown_ = false;
};

}  // namespace tarnwick
