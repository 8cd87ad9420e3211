#pragma once
// Where a permission request waits inside the application until the user
// allows or denies it, its time runs out, the hook hangs up, or the owner
// releases it. Anything that is not a decision is "fallback": the agent then
// shows its own prompt.
//
// Thread-safe: one mutex guards all state. submit() blocks its caller (the
// bridge server's handler thread) and returns when the request is settled;
// a stop request on its stop_token settles it with "fallback". The policy is
// called without the lock held. The first settlement of a request wins; later
// ones find nothing and return false.
//
// changes() is a mailbox holding only the newest waiting list (oldest request
// first): each change of the waiting set replaces it; a slow reader sees the
// latest list and may miss intermediate ones.

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "AgentEvent.h"
#include "Models.h"

namespace tarnwick {

class ApprovalBroker {
public:
    using Policy = std::function<bool(const ApprovalRequest&)>;

    class Changes {
    public:
        // The newest list not taken yet, or nullopt.
        std::optional<std::vector<ApprovalRequest>> tryTake();
        // Blocks until a list is there or `stop` is requested (then nullopt).
        std::optional<std::vector<ApprovalRequest>> take(std::stop_token stop);

    private:
        friend class ApprovalBroker;
        void publish(std::vector<ApprovalRequest> list);

        std::mutex mutex_;
        std::condition_variable_any ready_;
        std::optional<std::vector<ApprovalRequest>> newest_;
    };

    // maxWait: the longest any request may wait, in seconds (finite, positive).
    explicit ApprovalBroker(double maxWait, Policy policy = nullptr);
    ~ApprovalBroker();
    ApprovalBroker(const ApprovalBroker&) = delete;
    ApprovalBroker& operator=(const ApprovalBroker&) = delete;

    // Blocks for at most min(maxWait, wait) seconds.
    ApprovalOutcome submit(const ApprovalRequest& request, double wait, std::stop_token stop = {});
    // The phone's or the desktop's answer: approve gives "allow", deny "deny".
    // True when the request it names was pending.
    bool decide(const AgentDecision& decision);
    // Settles one request with "fallback". True when it was pending.
    bool release(const Uuid& id);
    void releaseAll();
    // The request was held here and has been settled since, in whatever way:
    // a decision that names it now comes after its agent stopped waiting for
    // one. The newest kSettledMemory settled requests are remembered.
    bool wasSettled(const Uuid& id) const;
    static constexpr std::size_t kSettledMemory = 256;

    std::vector<ApprovalRequest> pendingRequests() const;
    Changes& changes() { return changes_; }

private:
    struct Slot {
        std::optional<ApprovalOutcome> outcome;
    };
    struct Pending {
        ApprovalRequest request;
        std::shared_ptr<Slot> slot;
    };

    bool resolveLocked(const Uuid& id, ApprovalOutcome outcome);
    std::vector<ApprovalRequest> pendingLocked() const;

    const double maxWait_;
    const Policy policy_;
    mutable std::mutex mutex_;
    std::condition_variable_any settled_;
    std::map<Uuid, Pending> pending_;
    // Oldest first.
    std::deque<Uuid> settledIDs_;
    Changes changes_;
};

}  // namespace tarnwick
