#include "SliderReconciler.h"

#include <cmath>

namespace tarnwick {

SliderReconciler::Send SliderReconciler::drag(double value, Date now) {
    phase_ = Dragging{};
    target_ = value;
    if (lastSent_ == value) return SendNone{};
    if (lastSentAt_ && elapsed(now) < throttle_) return SendAfter{throttle_ - elapsed(now)};
    lastSent_ = value;
    lastSentAt_ = now;
    return SendNow{value};
}

SliderReconciler::Send SliderReconciler::flush(Date now) {
    if (!target_ || lastSent_ == target_) return SendNone{};
    if (lastSentAt_ && elapsed(now) < throttle_) return SendAfter{throttle_ - elapsed(now)};
    lastSent_ = target_;
    lastSentAt_ = now;
    return SendNow{*target_};
}

std::optional<double> SliderReconciler::release(Date now) {
    if (!target_) {
        phase_ = Idle{};
        return std::nullopt;
    }
    phase_ = Settling{after(now, settleTimeout_)};
    if (lastSent_ == target_) return std::nullopt;
    lastSent_ = target_;
    lastSentAt_ = now;
    return target_;
}

std::optional<double> SliderReconciler::set(double value, Date now) {
    target_ = value;
    phase_ = Settling{after(now, settleTimeout_)};
    if (lastSent_ == value) return std::nullopt;
    lastSent_ = value;
    lastSentAt_ = now;
    return value;
}

void SliderReconciler::remoteChanged(double value, Date now) {
    const auto* s = std::get_if<Settling>(&phase_);
    if (s == nullptr) return;
    if (now >= s->until || !target_ || std::abs(*target_ - value) <= tolerance_) settle();
}

void SliderReconciler::settle() {
    phase_ = Idle{};
    target_.reset();
    lastSent_.reset();
    lastSentAt_.reset();
}

double SliderReconciler::displayed(double remote, Date now) const {
    return target_ && isHolding(now) ? *target_ : remote;
}

bool SliderReconciler::isHolding(Date now) const {
    if (std::holds_alternative<Dragging>(phase_)) return true;
    if (const auto* s = std::get_if<Settling>(&phase_)) return now < s->until;
    return false;
}

}  // namespace tarnwick
