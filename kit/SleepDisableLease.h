#pragma once
// The book of which clients currently want system sleep held off. Sleep stays
// held while at least one lease is live and is given back as soon as none is
// left. The book never touches the system itself: it calls `apply` only when
// the wanted state differs from the state last known to be in force (or that
// state is unknown), and never remembers a failed apply as success.
//
// Owns no clock, thread or timer: the caller passes `now` and calls tick()
// periodically. Not thread-safe; `apply` runs synchronously inside the call
// that caused it.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include "Iso8601.h"

namespace tarnwick {

class SleepDisableLease {
public:
    // true = hold system sleep off, false = allow it again; returns success.
    using Apply = std::function<bool(bool disabled)>;

    static constexpr double kMinimumLease = 1.0;
    static constexpr double kMaximumLease = 120.0;

    explicit SleepDisableLease(Apply apply) : apply_(std::move(apply)) {}

    // Forgets everything and forces sleep back on once: the owner calls it
    // when it comes up, so a predecessor that died holding sleep off is undone.
    void start();
    // Returns whether sleep is known to be held off after the call. A lease
    // outside 1...120 s is clamped; one that is not a number counts as 1 s.
    bool enable(std::int64_t client, double leaseSeconds, Date now);
    void disable(std::int64_t client);
    void clientGone(std::int64_t client) { disable(client); }
    // Drops every lease whose expiry is not after `now`.
    void tick(Date now);
    // Drops every lease and forces sleep back on, whatever the book believes.
    void shutdown();

    bool isSleepDisabled() const { return applied_ == true; }
    std::size_t holders() const { return leases_.size(); }
    // The state last known to be in force; absent when a restore failed or
    // before start().
    std::optional<bool> applied() const { return applied_; }
    std::optional<Date> expiry(std::int64_t client) const;

private:
    void reconcile(bool force);

    Apply apply_;
    std::map<std::int64_t, Date> leases_;
    std::optional<bool> applied_;
};

}  // namespace tarnwick
