#include "MenuBar/Sections/PhonePresenter.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "Companion/PairingPresenter.h"
#include "MenuBar/PanelFormat.h"

namespace tarnwick::PhonePresenter {
namespace {

using Plain = WalkAwayActivity::Plain;

bool bluetoothDown(CompanionProximity p) {
    return p == CompanionProximity::bluetoothOff || p == CompanionProximity::bluetoothUnavailable;
}

std::string signalSuffix(const CompanionStatus& s) {
    return s.walkAwaySignal ? " · " + dBm(*s.walkAwaySignal) : "";
}

}  // namespace

std::string dBm(int value) {
    // The magnitude as unsigned, so that the most negative int has one too.
    const auto magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    return (value < 0 ? "\u2212" : "") + std::to_string(magnitude) + " dBm";
}

std::string countdown(double seconds) {
    const std::int64_t t =
        std::isfinite(seconds) && seconds > 0 ? static_cast<std::int64_t>(std::ceil(std::min(seconds, 1e12))) : 0;
    char buf[64];
    if (t >= 3600)
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(t / 3600),
                      static_cast<long long>(t / 60 % 60), static_cast<long long>(t % 60));
    else
        std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(t / 60), static_cast<long long>(t % 60));
    return buf;
}

ProximityDescription proximity(const CompanionStatus& s, Date now) {
    if (s.proximity == CompanionProximity::bluetoothUnavailable)
        return {"exclamationmark.triangle", std::nullopt, "Tarnwick can’t use Bluetooth"};
    if (s.proximity == CompanionProximity::bluetoothOff)
        return {"exclamationmark.triangle", std::nullopt, "Bluetooth is off on this Mac"};
    if (const auto* gone = s.connection.as<CompanionConnection::Disconnected>()) {
        if (!gone->lastSeen) return {"wifi.slash", std::nullopt, "Not connected"};
        return {"wifi.slash", std::nullopt, "Not connected · last seen " + PanelFormat::ago(*gone->lastSeen, now)};
    }
    const auto transport = s.connection.as<CompanionConnection::Connected>()->transport;
    switch (s.proximity) {
        case CompanionProximity::near:
            return {"cellularbars", 1.0, "Near" + signalSuffix(s)};
        case CompanionProximity::away:
            if (!s.walkAwaySignal) return {"cellularbars", 0.25, "Away · out of Bluetooth range"};
            return {"cellularbars", 0.25, "Away" + signalSuffix(s)};
        default:
            break;
    }
    if (transport == CompanionConnection::Transport::bluetooth)
        return {"cellularbars", 0.5, "Measuring signal · Bluetooth"};
    return {"cellularbars", 0.5, "Connected · Wi-Fi"};
}

std::string proximityText(const CompanionStatus& s, Date now) {
    std::string text = proximity(s, now).label;
    if (const auto* c = s.walkAwayActivity.countdown())
        text += " · locks in " + countdown(secondsBetween(now, c->lockAt));
    return text;
}

std::string armedDescription(WalkAwayDistance distance) {
    switch (distance) {
        case WalkAwayDistance::near:
            return "When your iPhone is about 2 m away";
        case WalkAwayDistance::medium:
            return "When your iPhone is about 3\u20135 m away";
        case WalkAwayDistance::far:
            return "When your iPhone is in another room";
        case WalkAwayDistance::custom:
            return "When your iPhone reaches the spot you set";
    }
    return "When your iPhone is about 3\u20135 m away";
}

WalkAwayLine walkAwayStatus(const CompanionStatus& s, Date now) {
    const std::string armed = armedDescription(s.walkAwayDistance);
    if (!s.lockWhenWalkingAway || !s.isPaired()) return {std::nullopt, armed};
    const bool down = bluetoothDown(s.proximity);
    if (down && s.walkAwayActivity.is(Plain::waitingForPhone)) {
        return {"exclamationmark.triangle", s.proximity == CompanionProximity::bluetoothOff
                                                ? "Paused: Bluetooth is off on this Mac"
                                                : "Paused: Tarnwick has no Bluetooth access"};
    }
    if (const auto* c = s.walkAwayActivity.countdown()) {
        return {"timer", std::string(down ? "Bluetooth off" : "iPhone away") + " · locking in " +
                             countdown(secondsBetween(now, c->lockAt))};
    }
    switch (std::get<Plain>(s.walkAwayActivity.value)) {
        case Plain::off:
            return {std::nullopt, armed};
        case Plain::waitingForPhone: {
            const auto* c = s.connection.as<CompanionConnection::Connected>();
            if (c && c->transport == CompanionConnection::Transport::bluetooth)
                return {"hourglass", "Starts when your iPhone is near"};
            return {"hourglass", "Not armed: iPhone not on Bluetooth. Open Tarnwick on it."};
        }
        case Plain::watching: {
            // The description starts with the ASCII "W", so lower-casing the
            // first byte is lower-casing the first character.
            std::string lowered = armed;
            lowered[0] = 'w';
            return {"checkmark.circle", "On · " + lowered};
        }
        case Plain::heldByActivity:
            return {"keyboard", "iPhone away · locks when you stop typing"};
        case Plain::paused: {
            const auto& phase = s.walkAwayCalibration;
            if (phase.as<WalkAwayCalibrationPhase::WalkingToSpot>() || phase.as<WalkAwayCalibrationPhase::Recording>())
                return {"pause.circle", "Paused while calibrating"};
            return {"pause.circle", armed};
        }
    }
    return {std::nullopt, armed};
}

std::pair<std::string, std::string> unpairedTexts(const CompanionStatus& s) {
    if (const auto keyring = PairingPresenter::keyringNotice(s)) return {PairingPresenter::unavailableTitle, *keyring};
    if (const auto left = PairingPresenter::unpairingDetail(s.unpairingPending))
        return {PairingPresenter::unpairingTitle, *left};
    return {kEmptyTitle, kEmptyMessage};
}

std::optional<std::pair<std::string, std::string>> pairedNotice(const CompanionStatus& s) {
    if (!s.isPaired()) return std::nullopt;
    const auto left = PairingPresenter::unpairingDetail(s.unpairingPending);
    if (!left) return std::nullopt;
    return std::pair<std::string, std::string>{PairingPresenter::unpairingTitle, *left};
}

bool offersPairing(const CompanionStatus& s) {
    return PairingPresenter::linkCanPair(s);
}

bool ticks(const CompanionStatus& s) {
    if (s.walkAwayActivity.countdown()) return true;
    const auto* gone = s.connection.as<CompanionConnection::Disconnected>();
    return gone && gone->lastSeen.has_value();
}

}  // namespace tarnwick::PhonePresenter
