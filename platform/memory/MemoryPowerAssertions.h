#pragma once
// Power assertions recorded in memory (tests, and sessions without logind).

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "PowerAssertions.h"

namespace tarnwick {

class MemoryPowerAssertions final : public PowerAssertions {
public:
    int failWithStatus = 0;  // non-zero: create fails with it
    std::map<std::uint32_t, std::string> held;
    // Set: createAsync() keeps its callers waiting until answerWaiting().
    bool holdAnswers = false;

    Result create(std::string_view type, std::string_view) override {
        if (failWithStatus != 0) return {failWithStatus, 0};
        std::uint32_t id = next_++;
        held[id] = std::string(type);
        return {0, id};
    }
    void createAsync(std::string_view type, std::string_view name, std::function<void(Result)> done) override {
        if (!holdAnswers) return done(create(type, name));
        waiting_.emplace_back(std::string(type), std::move(done));
    }
    void answerWaiting() {
        auto waiting = std::move(waiting_);
        waiting_.clear();
        for (auto& [type, done] : waiting) done(create(type, ""));
    }
    void release(std::uint32_t id) override { held.erase(id); }

private:
    std::vector<std::pair<std::string, std::function<void(Result)>>> waiting_;
    std::uint32_t next_ = 1;
};

}  // namespace tarnwick
