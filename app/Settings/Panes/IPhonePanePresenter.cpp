#include "Settings/Panes/IPhonePanePresenter.h"

#include <unicode/dtptngen.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>

namespace tarnwick::IPhonePanePresenter {
namespace {

constexpr const char* kSeparator = " \xC2\xB7 ";  // blank, middle dot, blank

bool bluetoothMissing(CompanionProximity p) {
    return p == CompanionProximity::bluetoothOff || p == CompanionProximity::bluetoothUnavailable;
}

std::string linkText(const CompanionStatus& s) {
    if (s.connection.as<CompanionConnection::Disconnected>()) return "Not connected";
    switch (s.proximity) {
        case CompanionProximity::near:
            return "Near";
        case CompanionProximity::away:
            return "Away";
        case CompanionProximity::unknown:
            return "Connected";
        case CompanionProximity::bluetoothOff:
            return "Bluetooth off on this Mac";
        case CompanionProximity::bluetoothUnavailable:
            return "No Bluetooth access";
    }
    return "Connected";
}

// Day of the month and abbreviated month, in the locale's order and words.
std::optional<std::string> dayAndMonth(Date date, const icu::Calendar& calendar, const icu::Locale& locale) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(locale, status));
    if (U_FAILURE(status)) return std::nullopt;
    const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString("dMMM", -1, US_INV), status);
    if (U_FAILURE(status)) return std::nullopt;
    icu::SimpleDateFormat formatter(pattern, locale, status);
    if (U_FAILURE(status)) return std::nullopt;
    formatter.setCalendar(calendar);
    formatter.setTimeZone(calendar.getTimeZone());
    icu::UnicodeString text;
    formatter.format(std::chrono::duration<double, std::milli>(date.time_since_epoch()).count(), text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::string armedDescription(WalkAwayDistance d) {
    switch (d) {
        case WalkAwayDistance::near:
            return "When your iPhone is about 2 m away";
        case WalkAwayDistance::medium:
            return "When your iPhone is about 3\u20135 m away";
        case WalkAwayDistance::far:
            return "When your iPhone is in another room";
        case WalkAwayDistance::custom:
            return "When your iPhone reaches the spot you set";
    }
    return {};
}

std::string segmentText(WalkAwayDistance d) {
    switch (d) {
        case WalkAwayDistance::near:
            return "Near";
        case WalkAwayDistance::medium:
            return "Medium";
        case WalkAwayDistance::far:
            return "Far";
        case WalkAwayDistance::custom:
            return "Custom";
    }
    return {};
}

}  // namespace

std::string delayText(int seconds) {
    return std::to_string(seconds) + " s";
}

std::string footer(int delay) {
    return "Tarnwick locks after the signal stays weak for " + std::to_string(delay) +
           " seconds, or after your iPhone is unreachable for " + std::to_string(std::max(delay, 15)) +
           " seconds, so a dropped signal doesn\u2019t lock you out mid-sentence. If Bluetooth is off, your iPhone "
           "counts as away.";
}

std::string pairedSubtitle(const CompanionStatus& s, const icu::Calendar& calendar, const icu::Locale& locale) {
    std::vector<std::string> parts;
    if (s.pairedDeviceModel) parts.push_back(*s.pairedDeviceModel);
    if (s.pairedAt)
        if (auto day = dayAndMonth(*s.pairedAt, calendar, locale)) parts.push_back("paired " + *day);
    parts.push_back(linkText(s));
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : kSeparator) + p;
    return out;
}

std::string countdownText(Date now, Date until) {
    const auto left = std::max(until - now, Date::duration::zero());
    // A countdown shows the seconds still started: 0.2 s left reads 0:01.
    auto total = std::chrono::ceil<std::chrono::seconds>(left).count();
    const long long h = total / 3600, m = total / 60 % 60, sec = total % 60;
    char buf[40];
    if (h > 0)
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", h, m, sec);
    else
        std::snprintf(buf, sizeof buf, "%lld:%02lld", m, sec);
    return buf;
}

std::string dBm(std::int64_t value) {
    if (value < 0) return "\u2212" + std::to_string(-static_cast<long long>(value)) + " dBm";
    return std::to_string(value) + " dBm";
}

std::string walkAwayStatusText(const CompanionStatus& s, Date now) {
    const std::string armed = armedDescription(s.walkAwayDistance);
    if (!s.lockWhenWalkingAway || !s.isPaired()) return armed;
    const auto& activity = s.walkAwayActivity;
    if (bluetoothMissing(s.proximity) && activity.is(WalkAwayActivity::Plain::waitingForPhone))
        return s.proximity == CompanionProximity::bluetoothOff ? "Paused: Bluetooth is off on this Mac"
                                                               : "Paused: Tarnwick has no Bluetooth access";
    if (const auto* c = activity.countdown())
        return std::string(bluetoothMissing(s.proximity) ? "Bluetooth off" : "iPhone away") + " \xC2\xB7 locking in " +
               countdownText(now, c->lockAt);
    if (activity.is(WalkAwayActivity::Plain::waitingForPhone)) {
        const auto* link = s.connection.as<CompanionConnection::Connected>();
        return link && link->transport == CompanionConnection::Transport::bluetooth
                   ? "Starts when your iPhone is near"
                   : "Not armed: iPhone not on Bluetooth. Open Tarnwick on it.";
    }
    if (activity.is(WalkAwayActivity::Plain::watching)) {
        std::string lowered = armed;
        lowered[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(lowered[0])));
        return "On \xC2\xB7 " + lowered;
    }
    if (activity.is(WalkAwayActivity::Plain::heldByActivity)) return "iPhone away \xC2\xB7 locks when you stop typing";
    if (activity.is(WalkAwayActivity::Plain::paused)) {
        const auto& phase = s.walkAwayCalibration;
        if (phase.as<WalkAwayCalibrationPhase::WalkingToSpot>() || phase.as<WalkAwayCalibrationPhase::Recording>())
            return "Paused while calibrating";
    }
    return armed;
}

Confirmation confirmUnpair(const std::optional<std::string>& name) {
    return {name ? "Unpair " + *name + "?" : "Forget all devices?",
            "Face ID unlock, walk-away locking and agent requests stop working on the iPhone until you pair again. "
            "Its keys are removed from this Mac.",
            name ? "Unpair" : "Forget All", "Cancel"};
}

View present(const CompanionStatus& s, Date now, const icu::Calendar& calendar, const icu::Locale& locale) {
    View v;
    v.paired = s.isPaired();
    if (v.paired) {
        v.pairingTitle = *s.pairedDeviceName;
        v.pairingSubtitle = pairedSubtitle(s, calendar, locale);
        v.pairingButton = kUnpairButton;
    } else {
        v.pairingTitle = kNoPhoneTitle;
        v.pairingSubtitle = kNoPhoneSubtitle;
        v.pairingButton = kPairButton;
    }
    v.unlockWithFaceID = s.unlockWithFaceID;
    v.lockWhenWalkingAway = s.lockWhenWalkingAway;
    if (v.paired && s.lockWhenWalkingAway) v.nowText = walkAwayStatusText(s, now);
    for (WalkAwayDistance d : allWalkAwayDistances) {
        if (d == WalkAwayDistance::custom && !s.hasWalkAwayCalibration) continue;
        if (d == s.walkAwayDistance) v.selectedDistance = v.distances.size();
        v.distances.push_back({d, segmentText(d)});
    }
    v.lockSpotEnabled = v.paired;
    for (int d : kDelays) {
        if (d == s.walkAwayDelay) v.selectedDelay = v.delays.size();
        v.delays.push_back(delayText(d));
    }
    v.holdWhileActive = s.walkAwayHoldWhileActive;
    v.footer = footer(s.walkAwayDelay);
    v.forgetEnabled = v.paired;
    return v;
}

namespace Sheet {

Content present(const WalkAwayCalibrationPhase& phase, Date now) {
    Content c;
    c.bottomButton = "Cancel";
    if (phase.as<WalkAwayCalibrationPhase::Idle>()) {
        c.symbol = "figure.walk";
        c.label = "Stand where you want it to lock";
        c.secondary =
            "Click Set, then walk there with your iPhone (Tarnwick open on it) within 10 seconds. A sound marks the "
            "start of the recording and another its end.";
        c.action = "Set";
        c.actionIsDefault = true;
    } else if (const auto* w = phase.as<WalkAwayCalibrationPhase::WalkingToSpot>()) {
        c.symbol = "figure.walk";
        c.label = "Walk to the spot\u2026 recording starts in " + countdownText(now, w->until);
    } else if (const auto* r = phase.as<WalkAwayCalibrationPhase::Recording>()) {
        c.symbol = "waveform";
        c.label = "Recording\u2026 " + countdownText(now, r->until);
        c.secondary = "Stand still until the second sound.";
    } else if (const auto* f = phase.as<WalkAwayCalibrationPhase::Finished>()) {
        c.symbol = "checkmark.circle";
        c.label = "Saved as the Custom distance";
        c.secondary = "Locks when the signal stays below " + dBm(f->away) + ", counts your iPhone as back from " +
                      dBm(f->near) + ".";
        c.bottomButton = "Done";
        c.bottomIsDone = true;
    } else if (const auto* e = phase.as<WalkAwayCalibrationPhase::Failed>()) {
        c.symbol = "exclamationmark.triangle";
        c.label = e->message;
        c.action = "Try Again";
    }
    return c;
}

}  // namespace Sheet

}  // namespace tarnwick::IPhonePanePresenter
