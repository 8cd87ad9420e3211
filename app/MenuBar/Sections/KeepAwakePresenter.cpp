#include "MenuBar/Sections/KeepAwakePresenter.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <tuple>

namespace tarnwick::KeepAwakePresenter {
namespace {

// Beyond this a count of minutes or seconds is no real interval; it only
// keeps the conversion to an integer defined.
constexpr double kLongest = 1e12;

std::int64_t wholeUp(double value) {
    if (!std::isfinite(value) || value <= 0) return 0;
    return static_cast<std::int64_t>(std::ceil(std::min(value, kLongest)));
}

std::tm localTime(std::time_t t) {
    std::tm out{};
    localtime_r(&t, &out);
    return out;
}

using Wall = std::tuple<int, int, int, int, int, int>;  // year, month, day, hour, minute, second

Wall wall(const std::tm& t) {
    return {t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
}

struct Day {
    int year, month, mday;
};

Day dayOf(std::time_t t) {
    const std::tm tm = localTime(t);
    return {tm.tm_year, tm.tm_mon, tm.tm_mday};
}

Day nextDay(const Day& d) {
    // Noon is never inside a clock change, so normalising it is safe.
    std::tm t{};
    t.tm_year = d.year;
    t.tm_mon = d.month;
    t.tm_mday = d.mday + 1;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    const std::time_t r = std::mktime(&t);
    return dayOf(r);
}

// The moment on day `d` whose local wall time is hour:minute:00; the earlier
// of two when the clock went back over it; when the clock jumped over it,
// the first moment after the jump.
std::optional<std::time_t> wallTime(const Day& d, int hour, int minute) {
    const Wall wanted{d.year, d.month, d.mday, hour, minute, 0};
    std::optional<std::time_t> best;
    std::optional<std::time_t> any;
    for (int dst : {0, 1}) {
        std::tm t{};
        t.tm_year = d.year;
        t.tm_mon = d.month;
        t.tm_mday = d.mday;
        t.tm_hour = hour;
        t.tm_min = minute;
        t.tm_isdst = dst;
        const std::time_t r = std::mktime(&t);
        if (r == static_cast<std::time_t>(-1)) continue;
        any = r;
        if (wall(localTime(r)) == wanted && (!best || r < *best)) best = r;
    }
    if (best || !any) return best;
    // A skipped wall time: local time only moves forward around it, so the
    // first second whose wall time lies beyond the wanted one is the jump.
    std::time_t lo = *any - 6 * 3600, hi = *any + 6 * 3600;
    if (wall(localTime(lo)) >= wanted || wall(localTime(hi)) < wanted) return std::nullopt;
    while (hi - lo > 1) {
        const std::time_t mid = lo + (hi - lo) / 2;
        (wall(localTime(mid)) >= wanted ? hi : lo) = mid;
    }
    return hi;
}

Date fromTime(std::time_t t) {
    return std::chrono::system_clock::from_time_t(t);
}

std::string plural(std::int64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::optional<std::string> headerTrailing(const KeepAwakeSnapshot& s) {
    if (s.isOn()) return "On";
    return std::nullopt;
}

std::array<ChipModel, 8> chips(const KeepAwakeSnapshot& s) {
    std::array<ChipModel, 8> out;
    for (std::size_t i = 0; i < kDurationChips.size(); ++i) {
        const auto& row = kDurationChips[i];
        const KeepAwakeMode mode = KeepAwakeMode::duration(row.seconds);
        out[i] = {row.title, row.spoken, s.mode == mode, ChipModel::Tap::toggle, mode};
    }
    const bool until = s.mode && std::holds_alternative<KeepAwakeMode::Until>(s.mode->value);
    out[6] = {"Until…", "Until a time", until, ChipModel::Tap::untilChip, KeepAwakeMode::indefinite()};
    out[7] = {"∞", "Until I stop it", s.mode == KeepAwakeMode::indefinite(), ChipModel::Tap::toggle,
              KeepAwakeMode::indefinite()};
    return out;
}

AgentsChipModel agentsChip(const KeepAwakeSnapshot& s) {
    AgentsChipModel m;
    m.isOn = s.mode == KeepAwakeMode::untilAgentsFinish();
    m.symbol = m.isOn ? "checkmark" : "terminal";
    if (m.isOn || s.activeAgents >= 1) m.trailing = std::to_string(s.activeAgents) + " running";
    // The hint names the default quiet period whatever the setting says.
    m.accessibilityHint =
        m.isOn ? "Stops keeping the Mac awake" : "Stays awake while agents run, then a 2-minute quiet period";
    return m;
}

StatusLine statusText(const KeepAwakeSnapshot& s, Date now, const std::function<std::string(Date)>& timeOfDay) {
    if (!s.mode) return {"hand.tap", "Click a chip to start, again to stop.", false, false};
    if (s.sleepAt)
        return {"moon.zzz", "Agents finished. Sleeping in " + clock(secondsBetween(now, *s.sleepAt)) + ".", true, true};
    StatusLine line{"cup.and.saucer.fill", "", false, false};
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, KeepAwakeMode::Duration> || std::is_same_v<M, KeepAwakeMode::Until>) {
                const Date end = s.endsAt.value_or(now);
                line.text = "Awake until " + timeOfDay(end) + " · " + remaining(secondsBetween(now, end)) + " left";
            } else if constexpr (std::is_same_v<M, KeepAwakeMode::Indefinite>) {
                line.text = "Awake until you stop it";
            } else if (s.finishingAt) {
                line.text = std::string("Agents done · ") + (s.sleepWhenDone ? "then sleep" : "ends") + " in " +
                            clock(secondsBetween(now, *s.finishingAt)) +
                            (s.userActivityKnown ? " if the Mac stays idle" : " · your activity is not known");
            } else {
                line.text = "Awake while " + plural(s.activeAgents, "agent", "agents") +
                            (s.activeAgents == 1 ? " runs" : " run");
            }
        },
        s.mode->value);
    return line;
}

std::string sleepWhenDoneSubtitle(double grace) {
    const double minutes = std::isfinite(grace) && grace > 0 ? std::min(grace, kLongest) / 60 : 0;
    return "After a " + std::to_string(static_cast<std::int64_t>(minutes)) +
           "-minute quiet period, with a 1-minute warning";
}

LidClosedRowModel lidClosedRow(const KeepAwakeSnapshot& s) {
    using K = LidClosedRowModel::Kind;
    using A = LidClosedRowModel::Action;
    switch (s.helper) {
        case SleepHelperKind::ready: {
            const bool shown = s.lidClosed && s.sleepDisabled;
            return {K::toggle,
                    shown ? "exclamationmark.triangle.fill" : "laptopcomputer",
                    shown ? "Sleep is off for the whole Mac. Mind the battery and heat."
                          : "Turns sleep fully off while keep awake runs. Mind the power.",
                    "",
                    A::none,
                    s.lidClosed,
                    shown};
        }
        case SleepHelperKind::needsApproval:
            // Installed but its service is not running: there is no approval
            // screen to send the user to, so the button checks again and says
            // what to start.
            return {K::action, "laptopcomputer", "The sleep helper is installed but not running.",
                    "Set Up…", A::install,       false,
                    false};
        case SleepHelperKind::failed:
            return {K::action, "laptopcomputer", s.helperMessage, "Set Up…", A::install, false, false};
        case SleepHelperKind::notInstalled:
        case SleepHelperKind::unsupported:
            break;
    }
    return {K::action, "laptopcomputer", "Needs a small helper, installed once with your admin password.",
            "Set Up…", A::install,       false,
            false};
}

std::pair<int, int> timeOfDay(Date date) {
    const std::tm t = localTime(std::chrono::system_clock::to_time_t(date));
    return {t.tm_hour, t.tm_min};
}

Date nextOccurrence(Date time, Date now) {
    const auto [hour, minute] = timeOfDay(time);
    return nextOccurrence(hour, minute, now);
}

Date nextOccurrence(int hour, int minute, Date now) {
    const std::time_t nowT = std::chrono::system_clock::to_time_t(now);
    const Day today = dayOf(nowT);
    const auto candidate = wallTime(today, hour, minute);
    if (!candidate) return now;
    const Date d = fromTime(*candidate);
    if (secondsBetween(now, d) > 30) return d;
    // Tomorrow at the picked wall time (not at the time today's gap moved it to).
    if (auto tomorrow = wallTime(nextDay(today), hour, minute)) return fromTime(*tomorrow);
    return d;
}

std::string untilCaption(Date time, Date now) {
    const auto [hour, minute] = timeOfDay(time);
    return untilCaption(hour, minute, now);
}

std::string untilCaption(int hour, int minute, Date now) {
    const Date d = nextOccurrence(hour, minute, now);
    const Day a = dayOf(std::chrono::system_clock::to_time_t(d));
    const Day b = dayOf(std::chrono::system_clock::to_time_t(now));
    const bool today = a.year == b.year && a.month == b.month && a.mday == b.mday;
    return std::string(today ? "Today" : "Tomorrow") + " · " + remaining(secondsBetween(now, d)) + " from now";
}

std::string remaining(double seconds) {
    const std::int64_t m = wholeUp(seconds / 60);
    if (m < 60) return std::to_string(m) + " min";
    const std::int64_t h = m / 60, r = m % 60;
    if (r == 0) return std::to_string(h) + " h";
    return std::to_string(h) + " h " + std::to_string(r) + " min";
}

std::string clock(double seconds) {
    const std::int64_t t = wholeUp(seconds);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(t / 60), static_cast<long long>(t % 60));
    return buf;
}

}  // namespace tarnwick::KeepAwakePresenter
