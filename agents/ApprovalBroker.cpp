#include "ApprovalBroker.h"

#include <algorithm>
#include <chrono>

namespace tarnwick {

// ---- Changes -------------------------------------------------------------------

void ApprovalBroker::Changes::publish(std::vector<ApprovalRequest> list) {
    {
        std::lock_guard l(mutex_);
        newest_ = std::move(list);
    }
    ready_.notify_all();
}

std::optional<std::vector<ApprovalRequest>> ApprovalBroker::Changes::tryTake() {
    std::lock_guard l(mutex_);
    return std::exchange(newest_, std::nullopt);
}

std::optional<std::vector<ApprovalRequest>> ApprovalBroker::Changes::take(std::stop_token stop) {
    std::unique_lock l(mutex_);
    if (!ready_.wait(l, stop, [this] { return newest_.has_value(); })) return std::nullopt;
    return std::exchange(newest_, std::nullopt);
}

// ---- broker ------------------------------------------------------------------------

ApprovalBroker::ApprovalBroker(double maxWait, Policy policy)
    : maxWait_(maxWait), policy_(policy ? std::move(policy) : [](const ApprovalRequest&) { return true; }) {}

ApprovalBroker::~ApprovalBroker() = default;

ApprovalOutcome ApprovalBroker::submit(const ApprovalRequest& request, double wait, std::stop_token stop) {
    const double w = maxWait_ < wait ? maxWait_ : wait;
    // Also catches a NaN wait: NaN is not above 0.
    if (!(w > 0) || stop.stop_requested()) return ApprovalOutcome::fallback;
    if (!policy_(request) || stop.stop_requested()) return ApprovalOutcome::fallback;

    // Bounded so that the deadline cannot overflow the clock.
    const double bounded = std::min(w, 1e9);
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(bounded));

    std::unique_lock l(mutex_);
    if (pending_.count(request.id)) return ApprovalOutcome::fallback;
    auto slot = std::make_shared<Slot>();
    pending_.emplace(request.id, Pending{request, slot});
    changes_.publish(pendingLocked());

    const bool settled = settled_.wait_until(l, stop, deadline, [&] { return slot->outcome.has_value(); });
    if (!settled) {
        // Timed out or the hook hung up; a decision that raced in first still wins.
        resolveLocked(request.id, ApprovalOutcome::fallback);
    }
    return slot->outcome.value_or(ApprovalOutcome::fallback);
}

bool ApprovalBroker::resolveLocked(const Uuid& id, ApprovalOutcome outcome) {
    const auto it = pending_.find(id);
    if (it == pending_.end()) return false;
    it->second.slot->outcome = outcome;
    pending_.erase(it);
    settledIDs_.push_back(id);
    if (settledIDs_.size() > kSettledMemory) settledIDs_.pop_front();
    settled_.notify_all();
    changes_.publish(pendingLocked());
    return true;
}

bool ApprovalBroker::decide(const AgentDecision& decision) {
    std::lock_guard l(mutex_);
    return resolveLocked(decision.eventID, decision.decision == AgentDecision::Decision::approve
                                               ? ApprovalOutcome::allow
                                               : ApprovalOutcome::deny);
}

bool ApprovalBroker::release(const Uuid& id) {
    std::lock_guard l(mutex_);
    return resolveLocked(id, ApprovalOutcome::fallback);
}

void ApprovalBroker::releaseAll() {
    std::lock_guard l(mutex_);
    std::vector<Uuid> ids;
    for (const auto& [id, p] : pending_) ids.push_back(id);
    for (const auto& id : ids) resolveLocked(id, ApprovalOutcome::fallback);
}

bool ApprovalBroker::wasSettled(const Uuid& id) const {
    std::lock_guard l(mutex_);
    return std::find(settledIDs_.begin(), settledIDs_.end(), id) != settledIDs_.end();
}

std::vector<ApprovalRequest> ApprovalBroker::pendingLocked() const {
    std::vector<ApprovalRequest> list;
    list.reserve(pending_.size());
    for (const auto& [id, p] : pending_) list.push_back(p.request);
    std::stable_sort(list.begin(), list.end(),
                     [](const ApprovalRequest& a, const ApprovalRequest& b) { return a.createdAt < b.createdAt; });
    return list;
}

std::vector<ApprovalRequest> ApprovalBroker::pendingRequests() const {
    std::lock_guard l(mutex_);
    return pendingLocked();
}

}  // namespace tarnwick
