#include "Settings/Panes/IPhonePanePresenter.h"

#include <unicode/dtptngen.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>

#include "Companion/PairingPresenter.h"
#include "MenuBar/Sections/PhonePresenter.h"

namespace tarnwick::IPhonePanePresenter {
namespace {

constexpr const char* kSeparator = " \xC2\xB7 ";  // blank, middle dot, blank

// The sheet's countdown and signal texts are the panel's.
std::string countdown(Date now, Date until) {
    return PhonePresenter::countdown(std::chrono::duration<double>(until - now).count());
}

std::string dBm(std::int64_t value) {
    return PhonePresenter::dBm(static_cast<int>(std::clamp<std::int64_t>(value, -1000, 1000)));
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
    } else if (const auto keyring = PairingPresenter::keyringNotice(s)) {
        v.pairingTitle = PairingPresenter::unavailableTitle;
        v.pairingSubtitle = *keyring;
        v.pairingButton = kPairButton;
        v.pairingEnabled = false;
    } else {
        v.pairingTitle = kNoPhoneTitle;
        v.pairingSubtitle = kNoPhoneSubtitle;
        v.pairingButton = kPairButton;
    }
    if (const auto notice = PairingPresenter::unpairingNotice(s.unpairingPending)) v.pairingSubtitle = *notice;
    // "Pair iPhone…" only where a code can be made.
    if (!v.paired && !PairingPresenter::linkCanPair(s)) v.pairingEnabled = false;
    v.unlockWithFaceID = s.unlockWithFaceID;
    v.lockWhenWalkingAway = s.lockWhenWalkingAway;
    // The same line as the panel's phone section.
    if (v.paired && s.lockWhenWalkingAway) v.nowText = PhonePresenter::walkAwayStatus(s, now).text;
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
        c.label = "Walk to the spot\u2026 recording starts in " + countdown(now, w->until);
    } else if (const auto* r = phase.as<WalkAwayCalibrationPhase::Recording>()) {
        c.symbol = "waveform";
        c.label = "Recording\u2026 " + countdown(now, r->until);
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
