#pragma once
// Admission and cleaning of the phone's input before anything is injected,
// and the filter that drops the motion of a batch that arrived too late.
// Pure: callers pass their clock; a StaleInputFilter is owned by one caller.

#include <optional>
#include <string_view>

#include "RemoteInput.h"

namespace tarnwick {

struct RemoteInputGate {
    enum class Refusal { locked, needsAccessibility };
    static std::string_view rawValue(Refusal r);
    static std::optional<Refusal> refusalFromRaw(std::string_view raw);

    // A locked machine refuses whatever the permission.
    static std::optional<Refusal> refusal(bool macLocked, bool accessibilityGranted);

    // At most the first 64 events; non-finite motion dropped, deltas clamped
    // to ±maxDelta, click counts to 1...3. No value when nothing is left.
    static std::optional<PointerInput> sanitized(const PointerInput& input, double maxDelta);
    // At most the first 64 events; text without control and format characters
    // (tab and line feed stay), cut to 512 scalars; a shortcut keeps its first
    // character. No value when nothing is left.
    static std::optional<KeyboardInput> sanitized(const KeyboardInput& input);
};

class StaleInputFilter {
public:
    explicit StaleInputFilter(double tolerance) : tolerance_(tolerance) {}

    // The events to play: all of them, or of a late batch only those that
    // change state (buttons, gestures, scroll starts and ends).
    std::vector<PointerEvent> filter(const PointerInput& input, double receivedAt);
    // The next batch takes a new baseline.
    void reset() { bestOffset_.reset(); }
    double lastLateness() const { return lastLateness_; }

private:
    double tolerance_;
    std::optional<double> bestOffset_;
    double lastLateness_ = 0;
};

// True for the events that carry motion only (moves, changed and momentum
// scrolls); the rest change state and must never be lost.
bool isMotionOnly(const PointerEvent& e);

}  // namespace tarnwick
