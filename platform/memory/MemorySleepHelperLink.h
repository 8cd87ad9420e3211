#pragma once
// The sleep helper in memory (tests, and sessions without systemd): requests
// wait in `sent` until the test answers or drops them.

#include <deque>
#include <optional>
#include <utility>

#include "SleepHelperLink.h"

namespace tarnwick {

class MemorySleepHelperLink final : public SleepHelperLink {
public:
    struct Request {
        bool disabled;
        double leaseSeconds;
        std::function<void(bool)> reply;
    };

    UnitState state = UnitState::notInstalled;
    bool reachable = true;
    std::deque<Request> sent;
    // sendAndWait() answers with this when set; else it times out.
    std::optional<bool> answerAtOnce;
    int waits = 0;
    // Runs inside sendAndWait(), while its caller waits for the answer.
    std::function<void()> whileWaiting;

    void queryUnitState(std::function<void(UnitState)> done) override { done(state); }
    bool send(bool disabled, double leaseSeconds, std::function<void(bool)> reply) override {
        if (!reachable) return false;
        sent.push_back({disabled, leaseSeconds, std::move(reply)});
        return true;
    }
    bool sendAndWait(bool disabled, double leaseSeconds, std::chrono::milliseconds) override {
        ++waits;
        if (whileWaiting) whileWaiting();
        if (!reachable) return false;
        sent.push_back({disabled, leaseSeconds, nullptr});
        return answerAtOnce.has_value();
    }
    // Answers the oldest request.
    void answer(bool sleepDisabled) {
        auto r = std::move(sent.front());
        sent.pop_front();
        if (r.reply) r.reply(sleepDisabled);
    }
    void lose() {
        sent.clear();
        if (onLost) onLost();
    }
    void refuse() {
        sent.clear();
        if (onRefused) onRefused();
    }
};

}  // namespace tarnwick
