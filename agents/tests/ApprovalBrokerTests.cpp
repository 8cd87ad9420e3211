#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <thread>

#include "ApprovalBroker.h"
#include "TestSupport.h"

using namespace tarnwick;
using Outcome = ApprovalOutcome;

namespace {

ApprovalRequest request(double createdAt) {
    return ApprovalRequest(Uuid::random(), AgentTool::claudeCode, "s", "/w", "Bash", ApprovalRequest::Kind::command,
                           "Run ls", "ls", dateFromUnixSeconds(createdAt));
}

// Waits (without sleeping) until the published waiting list has `n` entries.
std::vector<ApprovalRequest> awaitPending(ApprovalBroker& broker, std::size_t n) {
    std::stop_source timeout;
    std::jthread guard([&](std::stop_token st) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock l(m);
        cv.wait_for(l, st, std::chrono::seconds(10), [] { return false; });
        timeout.request_stop();
    });
    for (;;) {
        auto list = broker.changes().take(timeout.get_token());
        if (!list) {
            ADD_FAILURE() << "no waiting list of " << n;
            return {};
        }
        if (list->size() == n) return *list;
    }
}

std::future<Outcome> submitAsync(ApprovalBroker& broker, const ApprovalRequest& r, double wait,
                                 std::stop_token stop = {}) {
    return std::async(std::launch::async, [&broker, r, wait, stop] { return broker.submit(r, wait, stop); });
}

}  // namespace

TEST(ApprovalBroker, NoWaitNoPolicyOrNoTimeGivesFallbackAtOnce) {
    ApprovalBroker broker(90);
    for (const double wait : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()})
        EXPECT_EQ(broker.submit(request(1), wait), Outcome::fallback) << wait;

    ApprovalBroker refusing(90, [](const ApprovalRequest&) { return false; });
    EXPECT_EQ(refusing.submit(request(1), 30), Outcome::fallback);

    ApprovalBroker closed(0);
    EXPECT_EQ(closed.submit(request(1), 30), Outcome::fallback);

    std::stop_source cancelled;
    cancelled.request_stop();
    EXPECT_EQ(broker.submit(request(1), 30, cancelled.get_token()), Outcome::fallback);

    for (auto* b : {&broker, &refusing, &closed}) EXPECT_EQ(b->changes().tryTake(), std::nullopt);
}

TEST(ApprovalBroker, DecisionsSettleTheirRequestOnce) {
    ApprovalBroker broker(90);
    const auto older = request(100);
    const auto newer = request(200);
    auto first = submitAsync(broker, older, 600);
    awaitPending(broker, 1);
    auto second = submitAsync(broker, newer, 600);
    EXPECT_EQ(awaitPending(broker, 2), (std::vector{older, newer}));
    EXPECT_EQ(broker.pendingRequests(), (std::vector{older, newer}));

    EXPECT_FALSE(broker.wasSettled(newer.id));
    EXPECT_TRUE(broker.decide({newer.id, AgentDecision::Decision::approve}));
    EXPECT_EQ(second.get(), Outcome::allow);
    EXPECT_EQ(broker.changes().tryTake(), std::vector{older});
    EXPECT_FALSE(broker.decide({newer.id, AgentDecision::Decision::deny}));
    EXPECT_FALSE(broker.release(newer.id));
    EXPECT_TRUE(broker.wasSettled(newer.id)) << "the second decision came too late";
    EXPECT_FALSE(broker.wasSettled(older.id));
    EXPECT_FALSE(broker.wasSettled(Uuid::random())) << "never held here";

    EXPECT_TRUE(broker.decide({older.id, AgentDecision::Decision::deny}));
    EXPECT_EQ(first.get(), Outcome::deny);
    EXPECT_TRUE(broker.pendingRequests().empty());
}

TEST(ApprovalBroker, DuplicateIdentifierFallsBackForTheNewcomerOnly) {
    ApprovalBroker broker(90);
    const auto r = request(1);
    auto first = submitAsync(broker, r, 60);
    awaitPending(broker, 1);
    EXPECT_EQ(broker.submit(r, 60), Outcome::fallback);
    EXPECT_EQ(broker.changes().tryTake(), std::nullopt);
    EXPECT_EQ(broker.pendingRequests().size(), 1u);
    EXPECT_TRUE(broker.decide({r.id, AgentDecision::Decision::approve}));
    EXPECT_EQ(first.get(), Outcome::allow);
}

TEST(ApprovalBroker, TimeOutCancellationAndReleaseAllFallBack) {
    // The broker's maximum caps a longer wait.
    ApprovalBroker quick(0.05);
    const auto start = test::Clock::now();
    EXPECT_EQ(quick.submit(request(1), 600), Outcome::fallback);
    EXPECT_GE(test::secondsSince(start), 0.05);
    EXPECT_LT(test::secondsSince(start), 5.0);
    EXPECT_EQ(quick.changes().tryTake(), std::vector<ApprovalRequest>{});

    ApprovalBroker broker(90);
    std::stop_source hookGone;
    const auto kept = request(1);
    const auto cancelled = request(2);
    auto keptResult = submitAsync(broker, kept, 60);
    awaitPending(broker, 1);
    auto cancelledResult = submitAsync(broker, cancelled, 60, hookGone.get_token());
    awaitPending(broker, 2);
    hookGone.request_stop();
    EXPECT_EQ(cancelledResult.get(), Outcome::fallback);
    EXPECT_EQ(awaitPending(broker, 1), std::vector{kept});

    auto more1 = submitAsync(broker, request(3), 60);
    auto more2 = submitAsync(broker, request(4), 60);
    awaitPending(broker, 3);
    broker.releaseAll();
    for (auto* f : {&keptResult, &more1, &more2}) EXPECT_EQ(f->get(), Outcome::fallback);
    EXPECT_EQ(broker.changes().tryTake(), std::vector<ApprovalRequest>{});
    EXPECT_TRUE(broker.pendingRequests().empty());
    for (const auto& r : {kept, cancelled}) EXPECT_TRUE(broker.wasSettled(r.id)) << "a decision for it comes too late";
}

TEST(ApprovalBroker, RemembersTheNewestSettledRequestsOnly) {
    ApprovalBroker broker(1e-6);
    std::vector<ApprovalRequest> ran;
    for (std::size_t i = 0; i <= ApprovalBroker::kSettledMemory; ++i) {
        ran.push_back(request(static_cast<double>(i)));
        EXPECT_EQ(broker.submit(ran.back(), 60), Outcome::fallback);
    }
    EXPECT_TRUE(broker.wasSettled(ran.back().id));
    EXPECT_TRUE(broker.wasSettled(ran[1].id));
    EXPECT_FALSE(broker.wasSettled(ran.front().id));
}
