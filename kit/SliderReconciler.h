#pragma once
// A slider whose value the other end owns: throttles sends while dragging,
// then holds the user's value until the remote confirms it or a settle
// timeout passes. Clock-free: every call takes the current date; the caller
// sends and schedules the delayed flushes.

#include <chrono>
#include <optional>
#include <variant>

namespace tarnwick {

class SliderReconciler {
public:
    using Date = std::chrono::system_clock::time_point;

    struct Idle {
        bool operator==(const Idle&) const = default;
    };
    struct Dragging {
        bool operator==(const Dragging&) const = default;
    };
    struct Settling {
        Date until;
        bool operator==(const Settling&) const = default;
    };
    using Phase = std::variant<Settling, Idle, Dragging>;

    struct SendNow {
        double value;
        bool operator==(const SendNow&) const = default;
    };
    struct SendAfter {
        double seconds;  // call flush after this long
        bool operator==(const SendAfter&) const = default;
    };
    struct SendNone {
        bool operator==(const SendNone&) const = default;
    };
    using Send = std::variant<SendNow, SendAfter, SendNone>;

    SliderReconciler(double throttle, double settleTimeout, double tolerance)
        : throttle_(throttle), settleTimeout_(settleTimeout), tolerance_(tolerance) {}

    Send drag(double value, Date now);
    Send flush(Date now);
    std::optional<double> release(Date now);
    std::optional<double> set(double value, Date now);
    void remoteChanged(double value, Date now);
    void settle();
    double displayed(double remote, Date now) const;
    bool isHolding(Date now) const;

    const std::optional<double>& target() const { return target_; }
    const Phase& phase() const { return phase_; }
    bool operator==(const SliderReconciler&) const = default;

private:
    double elapsed(Date now) const { return std::chrono::duration<double>(now - *lastSentAt_).count(); }
    Date after(Date now, double seconds) const {
        return now + std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds));
    }

    double throttle_, settleTimeout_, tolerance_;
    Phase phase_{Idle{}};
    std::optional<double> target_, lastSent_;
    std::optional<Date> lastSentAt_;
};

}  // namespace tarnwick
