#include "RemoteInputGate.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>

#include "TextClusters.h"

namespace tarnwick {

std::string_view RemoteInputGate::rawValue(Refusal r) {
    return r == Refusal::locked ? "locked" : "needsAccessibility";
}

std::optional<RemoteInputGate::Refusal> RemoteInputGate::refusalFromRaw(std::string_view raw) {
    if (raw == "locked") return Refusal::locked;
    if (raw == "needsAccessibility") return Refusal::needsAccessibility;
    return std::nullopt;
}

std::optional<RemoteInputGate::Refusal> RemoteInputGate::refusal(bool macLocked, bool accessibilityGranted) {
    if (macLocked) return Refusal::locked;
    if (!accessibilityGranted) return Refusal::needsAccessibility;
    return std::nullopt;
}

std::optional<PointerInput> RemoteInputGate::sanitized(const PointerInput& input, double maxDelta) {
    PointerInput out{input.sentAtMillis, {}};
    const std::size_t n = std::min(input.events.size(), PointerInput::maxEvents);
    out.events.reserve(n);
    auto clamp = [maxDelta](double v) { return std::min(std::max(v, -maxDelta), maxDelta); };
    for (std::size_t i = 0; i < n; ++i) {
        const auto& v = input.events[i].value;
        if (const auto* m = std::get_if<PointerEvent::Move>(&v)) {
            if (!std::isfinite(m->dx) || !std::isfinite(m->dy)) continue;
            out.events.push_back({PointerEvent::Move{clamp(m->dx), clamp(m->dy)}});
        } else if (const auto* s = std::get_if<PointerEvent::Scroll>(&v)) {
            if (!std::isfinite(s->dx) || !std::isfinite(s->dy)) continue;
            out.events.push_back({PointerEvent::Scroll{clamp(s->dx), clamp(s->dy), s->phase}});
        } else if (const auto* b = std::get_if<PointerEvent::Button>(&v)) {
            out.events.push_back({PointerEvent::Button{
                b->button, b->down, std::min<std::int64_t>(std::max<std::int64_t>(b->clickCount, 1), 3)}});
        } else {
            out.events.push_back(input.events[i]);
        }
    }
    if (out.events.empty()) return std::nullopt;
    return out;
}

namespace {

std::string cleanText(const std::string& in) {
    std::string out;
    out.reserve(std::min(in.size(), KeyboardInput::maxTextLength * 4));
    const auto* p = reinterpret_cast<const uint8_t*>(in.data());
    const int32_t n = int32_t(std::min<std::size_t>(in.size(), INT32_MAX));
    std::size_t kept = 0;
    for (int32_t i = 0; i < n && kept < KeyboardInput::maxTextLength;) {
        const int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(p, i, n, c);
        if (c < 0) continue;  // malformed bytes are not a character to type
        if (c != 0x09 && c != 0x0A) {
            const auto type = u_charType(c);
            if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) continue;
        }
        out.append(in, std::size_t(start), std::size_t(i - start));
        ++kept;
    }
    return out;
}

}  // namespace

std::optional<KeyboardInput> RemoteInputGate::sanitized(const KeyboardInput& input) {
    KeyboardInput out;
    const std::size_t n = std::min(input.events.size(), KeyboardInput::maxEvents);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& v = input.events[i].value;
        if (const auto* t = std::get_if<KeyEvent::Text>(&v)) {
            auto cleaned = cleanText(t->text);
            if (!cleaned.empty()) out.events.push_back({KeyEvent::Text{std::move(cleaned)}});
        } else if (const auto* s = std::get_if<KeyEvent::Shortcut>(&v)) {
            if (s->character.empty()) continue;
            auto first = text::firstGrapheme(s->character);
            if (!first.empty()) out.events.push_back({KeyEvent::Shortcut{std::move(first), s->modifiers}});
        } else {
            out.events.push_back(input.events[i]);
        }
    }
    if (out.events.empty()) return std::nullopt;
    return out;
}

bool isMotionOnly(const PointerEvent& e) {
    if (std::holds_alternative<PointerEvent::Move>(e.value)) return true;
    if (const auto* s = std::get_if<PointerEvent::Scroll>(&e.value))
        return s->phase == ScrollPhase::changed || s->phase == ScrollPhase::momentum;
    return false;
}

std::vector<PointerEvent> StaleInputFilter::filter(const PointerInput& input, double receivedAt) {
    const double offset = receivedAt - double(input.sentAtMillis) / 1000.0;
    if (!bestOffset_ || offset > *bestOffset_ + 30 || !std::isfinite(*bestOffset_))
        bestOffset_ = offset;
    else
        bestOffset_ = std::min(*bestOffset_, offset);
    const double lateness = offset - *bestOffset_;
    lastLateness_ = std::max(lateness, 0.0);
    if (lateness <= tolerance_) return input.events;
    std::vector<PointerEvent> kept;
    for (const auto& e : input.events)
        if (!isMotionOnly(e)) kept.push_back(e);
    return kept;
}

}  // namespace tarnwick
