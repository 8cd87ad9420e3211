#pragma once
// Hot keys recorded in memory. Tests read what was registered, refuse chosen
// combinations and simulate presses; a session without X uses it so that the
// rest of the application runs.

#include <map>
#include <utility>
#include <vector>

#include "GlobalHotKeys.h"

namespace tarnwick {

class MemoryGlobalHotKeys final : public GlobalHotKeys {
public:
    struct Registered {
        Handle handle;
        std::uint32_t keyCode;
        std::uint32_t modifiers;
        std::uint32_t signature;
        std::uint32_t id;
    };

    void installHandler(PressHandler handler) override {
        handler_ = std::move(handler);
        ++handlersInstalled;
    }
    Registration registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers, std::uint32_t signature,
                                std::uint32_t id) override;
    void unregisterHotKey(Handle handle) override;

    const std::vector<Registered>& registered() const { return registered_; }
    // Makes registrations of this combination fail with the given status.
    void refuse(std::uint32_t keyCode, std::uint32_t modifiers, int status) {
        refusals_[{keyCode, modifiers}] = status;
    }
    // Delivers a press of the combination when it is registered; answers
    // whether it was.
    bool press(std::uint32_t keyCode, std::uint32_t modifiers);
    // Delivers a press with this number whether or not it is registered (a
    // stale event that was already queued).
    void deliver(std::uint32_t signature, std::uint32_t id) {
        if (handler_) handler_(signature, id);
    }

    int handlersInstalled = 0;

private:
    PressHandler handler_;
    std::vector<Registered> registered_;
    std::map<std::pair<std::uint32_t, std::uint32_t>, int> refusals_;
    Handle next_ = 1;
};

}  // namespace tarnwick
