#include "TrackpadGestures.h"

#include <algorithm>
#include <cmath>

namespace tarnwick {
namespace {

using Out = TrackpadGestureMachine::Output;

Out pointer(PointerEvent::Value v) {
    return Out{PointerEvent{v}};
}
Out press(PointerButton b, std::int64_t n) {
    return pointer(PointerEvent::Button{b, true, n});
}
Out release(PointerButton b, std::int64_t n) {
    return pointer(PointerEvent::Button{b, false, n});
}
Out scroll(double dx, double dy, ScrollPhase p) {
    return pointer(PointerEvent::Scroll{dx, dy, p});
}
Out haptic(TrackpadHaptic h) {
    return Out{h};
}

}  // namespace

double PointerAcceleration::gain(double speed, double sensitivity) {
    const double s = std::clamp(speed / 1200.0, 0.0, 1.0);
    return std::max(sensitivity, 0.1) * (1.2 + 2.4 * std::pow(s, 1.4));
}

PointerAcceleration::Scaled PointerAcceleration::apply(double dx, double dy, double dt, double sensitivity) {
    const double speed = dt > 0 ? std::hypot(dx, dy) / dt : 0;
    const double g = gain(speed, sensitivity);
    return {dx * g, dy * g};
}

void PointerBatcher::append(const PointerEvent& e) {
    if (!events_.empty()) {
        auto& last = events_.back().value;
        const auto* m1 = std::get_if<PointerEvent::Move>(&last);
        const auto* m2 = std::get_if<PointerEvent::Move>(&e.value);
        if (m1 && m2) {
            last = PointerEvent::Move{m1->dx + m2->dx, m1->dy + m2->dy};
            return;
        }
        const auto* s1 = std::get_if<PointerEvent::Scroll>(&last);
        const auto* s2 = std::get_if<PointerEvent::Scroll>(&e.value);
        if (s1 && s2 && s1->phase == s2->phase &&
            (s1->phase == ScrollPhase::changed || s1->phase == ScrollPhase::momentum)) {
            last = PointerEvent::Scroll{s1->dx + s2->dx, s1->dy + s2->dy, s1->phase};
            return;
        }
    }
    events_.push_back(e);
}

std::optional<PointerInput> PointerBatcher::flush(std::uint64_t sentAtMillis) {
    if (events_.empty()) return std::nullopt;
    const auto n = std::min(events_.size(), PointerInput::maxEvents);
    PointerInput out{sentAtMillis, {events_.begin(), events_.begin() + std::ptrdiff_t(n)}};
    events_.erase(events_.begin(), events_.begin() + std::ptrdiff_t(n));
    return out;
}

bool TrackpadGestureMachine::isDragging() const {
    const auto* f = std::get_if<OneFinger>(&state_);
    return f != nullptr && f->dragging;
}

TrackpadGestureMachine::XY TrackpadGestureMachine::centroid() const {
    if (touches_.empty()) return {};
    XY c;
    for (const auto& [id, t] : touches_) {
        c.x += t.x;
        c.y += t.y;
    }
    c.x /= double(touches_.size());
    c.y /= double(touches_.size());
    return c;
}

TrackpadGestureMachine::TwoFingers TrackpadGestureMachine::newTwo(double now) const {
    const XY c = centroid();
    return TwoFingers{now, c, c, now, false, {}, 0};
}

std::vector<Out> TrackpadGestureMachine::update(const std::vector<TrackpadTouch>& touches, double now) {
    std::vector<Out> out;
    const std::size_t old = touches_.size();
    touches_.clear();
    for (const auto& t : touches) touches_[t.id] = t;
    const std::size_t n = touches_.size();
    if (n > old && momentum_) {
        if (momentum_->started) out.push_back(scroll(0, 0, ScrollPhase::momentumEnded));
        momentum_.reset();
    }
    if (std::holds_alternative<Idle>(state_)) {
        begin(now);
    } else if (std::holds_alternative<Settling>(state_)) {
        if (n == 0) state_ = Idle{};
    } else if (auto* one = std::get_if<OneFinger>(&state_)) {
        OneFinger f = *one;
        const auto own = touches_.find(f.id);
        if (n == 0) {
            endOne(f, now, out);
            state_ = Idle{};
        } else if (own != touches_.end() && (n == 1 || f.dragging)) {
            moveOne(f, own->second, now, out);
            state_ = f;
        } else if (f.dragging) {
            out.push_back(release(PointerButton::left, 1));
            out.push_back(haptic(TrackpadHaptic::dragEnd));
            state_ = Settling{};
        } else if (n == 3) {
            state_ = ThreeFingers{centroid(), false};
        } else if (n == 2) {
            state_ = newTwo(now);
        } else {
            state_ = Settling{};
        }
    } else if (auto* two = std::get_if<TwoFingers>(&state_)) {
        TwoFingers f = *two;
        if (n == 2) {
            moveTwo(f, now, out);
            state_ = f;
        } else if (n == 3 && !f.scrolling) {
            state_ = ThreeFingers{centroid(), false};
        } else {
            endTwo(f, now, out);
            if (n == 0)
                state_ = Idle{};
            else
                state_ = Settling{};
        }
    } else if (auto* three = std::get_if<ThreeFingers>(&state_)) {
        if (n == 3) {
            ThreeFingers f = *three;
            moveThree(f, out);
            state_ = f;
        } else if (n == 0) {
            state_ = Idle{};
        } else {
            state_ = Settling{};
        }
    }
    return out;
}

void TrackpadGestureMachine::begin(double now) {
    const std::size_t n = touches_.size();
    if (n == 1) {
        const auto& t = touches_.begin()->second;
        bool afterTap = lastTap_ && now - lastTap_->time <= configuration.doubleTapInterval &&
                        std::hypot(t.x - lastTap_->x, t.y - lastTap_->y) <= configuration.doubleTapDistance;
        if (!afterTap) lastTap_.reset();
        state_ = OneFinger{t.id, {t.x, t.y}, {t.x, t.y}, now, now, false, false, afterTap};
    } else if (n == 2) {
        state_ = newTwo(now);
    } else if (n == 3) {
        state_ = ThreeFingers{centroid(), false};
    } else if (n >= 4) {
        state_ = Settling{};
    }
}

void TrackpadGestureMachine::moveOne(OneFinger& f, const TrackpadTouch& t, double now, std::vector<Out>& out) {
    const XY prev = f.last;
    const double prevTime = f.lastTime;
    f.last = {t.x, t.y};
    f.lastTime = now;
    if (!f.moved) {
        if (std::hypot(t.x - f.start.x, t.y - f.start.y) > configuration.tapMaxMovement) {
            f.moved = true;
            if (f.afterTap && !f.dragging) {
                f.dragging = true;
                out.push_back(press(PointerButton::left, 1));
                out.push_back(haptic(TrackpadHaptic::dragStart));
            }
            lastTap_.reset();
        } else if (!f.dragging) {
            return;
        }
    }
    const double dx = t.x - prev.x, dy = t.y - prev.y;
    if (dx == 0 && dy == 0) return;
    const double dt = now - prevTime;
    const double speed = dt > 0 ? std::hypot(dx, dy) / dt : 0;
    const double g = PointerAcceleration::gain(speed, configuration.sensitivity);
    out.push_back(pointer(PointerEvent::Move{dx * g, dy * g}));
}

void TrackpadGestureMachine::endOne(const OneFinger& f, double now, std::vector<Out>& out) {
    if (f.dragging) {
        lastTap_.reset();
        out.push_back(release(PointerButton::left, 1));
        out.push_back(haptic(TrackpadHaptic::dragEnd));
    } else if (!f.moved && now - f.startTime <= configuration.tapMaxDuration) {
        const int count = f.afterTap ? std::min((lastTap_ ? lastTap_->count : 1) + 1, 3) : 1;
        lastTap_ = Tap{now, f.start.x, f.start.y, count};
        out.push_back(press(PointerButton::left, count));
        out.push_back(release(PointerButton::left, count));
        out.push_back(haptic(TrackpadHaptic::click));
    } else {
        lastTap_.reset();
    }
}

void TrackpadGestureMachine::moveTwo(TwoFingers& f, double now, std::vector<Out>& out) {
    const XY c = centroid();
    const XY prev = f.last;
    const double prevTime = f.lastTime;
    f.last = c;
    f.lastTime = now;
    if (!f.scrolling) {
        if (std::hypot(c.x - f.start.x, c.y - f.start.y) <= configuration.tapMaxMovement) return;
        f.scrolling = true;
        lastTap_.reset();
        out.push_back(scroll(0, 0, ScrollPhase::began));
    }
    const double dx = c.x - prev.x, dy = c.y - prev.y;
    const double dt = now - prevTime;
    if (dt > 0) {
        f.velocity.x = 0.6 * dx / dt + 0.4 * f.velocity.x;
        f.velocity.y = 0.6 * dy / dt + 0.4 * f.velocity.y;
    }
    if (dx != 0 || dy != 0) {
        out.push_back(scroll(configuration.scrollScale * dx, configuration.scrollScale * dy, ScrollPhase::changed));
        f.travelSinceTick += std::hypot(dx, dy);
        if (f.travelSinceTick >= configuration.scrollTickDistance) {
            f.travelSinceTick = 0;
            out.push_back(haptic(TrackpadHaptic::scrollTick));
        }
    }
}

void TrackpadGestureMachine::endTwo(const TwoFingers& f, double now, std::vector<Out>& out) {
    if (f.scrolling) {
        out.push_back(scroll(0, 0, ScrollPhase::ended));
        if (now - f.lastTime < 0.08 && std::hypot(f.velocity.x, f.velocity.y) >= configuration.momentumMinSpeed)
            momentum_ = Momentum{f.velocity, now, false};
        lastTap_.reset();
    } else if (now - f.startTime <= 1.4 * configuration.tapMaxDuration) {
        lastTap_.reset();
        out.push_back(press(PointerButton::right, 1));
        out.push_back(release(PointerButton::right, 1));
        out.push_back(haptic(TrackpadHaptic::rightClick));
    }
}

void TrackpadGestureMachine::moveThree(ThreeFingers& f, std::vector<Out>& out) {
    if (f.fired) return;
    const XY c = centroid();
    const double dx = c.x - f.start.x, dy = c.y - f.start.y;
    const double ax = std::abs(dx), ay = std::abs(dy);
    std::optional<SystemGesture> g;
    if (ax >= configuration.swipeDistance && ax > 1.3 * ay)
        g = dx < 0 ? SystemGesture::spaceRight : SystemGesture::spaceLeft;
    else if (ay >= configuration.swipeDistance && ay > 1.3 * ax)
        g = dy < 0 ? SystemGesture::missionControl : SystemGesture::appExpose;
    if (!g) return;
    f.fired = true;
    out.push_back(pointer(PointerEvent::Gesture{*g}));
    out.push_back(haptic(TrackpadHaptic::swipe));
}

std::vector<Out> TrackpadGestureMachine::tick(double now) {
    std::vector<Out> out;
    if (auto* f = std::get_if<OneFinger>(&state_);
        f && !f->moved && !f->dragging && now - f->startTime >= configuration.longPress) {
        f->dragging = true;
        lastTap_.reset();
        out.push_back(press(PointerButton::left, 1));
        out.push_back(haptic(TrackpadHaptic::dragStart));
    }
    if (momentum_) {
        const double dt = std::max(now - momentum_->lastTime, 0.0);
        const double k = std::exp(-dt / configuration.momentumTimeConstant);
        const XY v{momentum_->velocity.x * k, momentum_->velocity.y * k};
        if (std::hypot(v.x, v.y) < 15) {
            if (momentum_->started) out.push_back(scroll(0, 0, ScrollPhase::momentumEnded));
            momentum_.reset();
        } else {
            momentum_->velocity = v;
            momentum_->lastTime = now;
            out.push_back(scroll(dt * v.x * configuration.scrollScale, dt * v.y * configuration.scrollScale,
                                 momentum_->started ? ScrollPhase::momentum : ScrollPhase::momentumBegan));
            momentum_->started = true;
        }
    }
    return out;
}

std::vector<Out> TrackpadGestureMachine::cancel() {
    std::vector<Out> out;
    if (momentum_) {
        if (momentum_->started) out.push_back(scroll(0, 0, ScrollPhase::momentumEnded));
        momentum_.reset();
    }
    if (const auto* two = std::get_if<TwoFingers>(&state_); two && two->scrolling)
        out.push_back(scroll(0, 0, ScrollPhase::ended));
    if (const auto* one = std::get_if<OneFinger>(&state_); one && one->dragging)
        out.push_back(release(PointerButton::left, 1));
    state_ = Idle{};
    touches_.clear();
    lastTap_.reset();
    return out;
}

}  // namespace tarnwick
