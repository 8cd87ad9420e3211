// The bound on a shutdown: told to the service manager, the watchdog fed while
// it runs, the process ended with the run's status when it overruns, and
// nothing at all when it finishes in time.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "App/ShutdownDeadline.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

class RecordingWatchdog final : public ServiceWatchdog {
public:
    explicit RecordingWatchdog(std::optional<std::chrono::microseconds> timeout) : timeout_(timeout) {}
    std::optional<std::chrono::microseconds> timeout() const override { return timeout_; }
    void extendOnce(std::chrono::microseconds) override {}
    void ready() override {}
    void alive() override { ++beats; }
    void stopping(std::chrono::microseconds allowance) override { stoppingAllowance = allowance.count(); }

    std::atomic<int> beats{0};
    std::atomic<long long> stoppingAllowance{-1};

private:
    std::optional<std::chrono::microseconds> timeout_;
};

struct Ended {
    std::atomic<int> calls{0};
    std::atomic<int> status{-1};
    ShutdownDeadline::End end() {
        return [this](int s) {
            status = s;
            ++calls;
        };
    }
    bool waitForCall(std::chrono::seconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (calls == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        return calls > 0;
    }
};

TEST(ShutdownDeadline, AnOverrunningShutdownIsEndedWithTheRunsStatusWhileTheWatchdogIsFed) {
    RecordingWatchdog watchdog(std::chrono::microseconds(200'000));
    Ended ended;
    ShutdownDeadline deadline(watchdog, 400ms, ended.end());
    EXPECT_FALSE(deadline.begun());
    EXPECT_EQ(watchdog.stoppingAllowance, -1) << "nothing is said before the shutdown begins";

    deadline.begin(143);
    deadline.begin(0);  // a second way to the end changes nothing
    EXPECT_TRUE(deadline.begun());
    EXPECT_EQ(watchdog.stoppingAllowance, 400'000) << "the manager hears how long the stop may take";
    ASSERT_TRUE(ended.waitForCall(30s));
    EXPECT_EQ(ended.status, 143);
    EXPECT_EQ(ended.calls, 1);
    EXPECT_GE(watchdog.beats, 2) << "fed at a quarter of its timeout until the end";
}

TEST(ShutdownDeadline, AShutdownThatFinishesInTimeEndsNothing) {
    for (const auto timeout :
         {std::optional<std::chrono::microseconds>(), std::optional(std::chrono::microseconds(2'000'000))}) {
        RecordingWatchdog watchdog(timeout);
        Ended ended;
        {
            ShutdownDeadline deadline(watchdog, 10s, ended.end());
            deadline.begin(0);
        }  // the process made it: the thread goes at once, long before the limit
        EXPECT_EQ(ended.calls, 0);
        EXPECT_EQ(watchdog.stoppingAllowance, 10'000'000);
    }
    RecordingWatchdog watchdog(std::nullopt);
    Ended ended;
    { ShutdownDeadline never(watchdog, 1ms, ended.end()); }
    EXPECT_EQ(ended.calls, 0) << "no shutdown begun, no deadline";
}

}  // namespace
}  // namespace tarnwick
