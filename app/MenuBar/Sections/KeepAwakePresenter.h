#pragma once
// What the panel's keep-awake section shows and what its controls do, as
// values computed from one snapshot of the keep-awake controller and the
// sleep helper's client. The section keeps no keep-awake state: every render
// takes a fresh snapshot. Pure functions, no clock: callers pass `now`.
//
// Times of day are read in the process's local time zone (TZ), so a test
// pins it with setenv("TZ") and tzset().

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "Iso8601.h"
#include "KeepAwake.h"

namespace tarnwick {

// The sleep helper's state as the lid-closed row distinguishes it.
enum class SleepHelperKind { failed, unsupported, notInstalled, needsApproval, ready };

struct KeepAwakeSnapshot {
    std::optional<KeepAwakeMode> mode;
    std::optional<Date> endsAt;
    std::optional<Date> sleepAt;
    std::optional<Date> finishingAt;
    std::int64_t activeAgents = 0;
    bool lidClosed = false;  // the engine's wish, before the helper confirms
    double grace = 120;      // seconds
    bool sleepWhenDone = false;
    SleepHelperKind helper = SleepHelperKind::notInstalled;
    std::string helperMessage;   // for failed
    bool sleepDisabled = false;  // the helper confirmed that sleep is off
    std::optional<std::string> notice;
    // The user's idle time can be read; without it the quiet period ends
    // whatever the user does.
    bool userActivityKnown = true;

    bool isOn() const { return mode.has_value(); }
};

struct DurationChipRow {
    const char* title;
    const char* spoken;
    std::int64_t seconds;
};

inline constexpr std::array<DurationChipRow, 6> kDurationChips{{
    {"15m", "15 minutes", 900},
    {"30m", "30 minutes", 1800},
    {"1h", "1 hour", 3600},
    {"2h", "2 hours", 7200},
    {"4h", "4 hours", 14400},
    {"8h", "8 hours", 28800},
}};

// One chip of the grid (six durations, "Until…", "∞") or the agents chip.
struct ChipModel {
    enum class Tap { toggle, untilChip };
    std::string title;
    std::string spoken;
    bool isOn = false;
    Tap tap = Tap::toggle;
    KeepAwakeMode mode;  // what toggle starts or stops

    std::string accessibilityLabel() const { return "Keep awake, " + spoken; }
    std::string accessibilityValue() const { return isOn ? "On" : "Off"; }
    std::string accessibilityHint() const {
        return isOn ? "Stops keeping the Mac awake" : "Starts keeping the Mac awake";
    }
};

struct AgentsChipModel {
    bool isOn = false;
    std::string symbol;                   // "checkmark" or "terminal"
    std::optional<std::string> trailing;  // "2 running"
    std::string accessibilityHint;
};

struct StatusLine {
    std::string symbol;
    std::string text;
    bool alert = false;
    bool offersKeepAwake = false;  // the "Keep Awake" button that cancels a pending sleep
    bool operator==(const StatusLine&) const = default;
};

struct LidClosedRowModel {
    enum class Kind { toggle, action };
    enum class Action { none, install };
    Kind kind = Kind::action;
    std::string symbol;
    std::string subtitle;
    std::string button;  // action rows
    Action action = Action::none;
    bool switchOn = false;  // toggle rows: the engine's wish
    bool warning = false;
    bool operator==(const LidClosedRowModel&) const = default;
};

namespace KeepAwakePresenter {

inline constexpr const char* kTitle = "Keep Awake";
inline constexpr const char* kAgentsChipTitle = "Until agents finish";
inline constexpr const char* kAgentsChipLabel = "Keep awake until agents finish";
inline constexpr const char* kSleepWhenDoneTitle = "Sleep when agents finish";
inline constexpr const char* kLidClosedTitle = "Keep going with the lid closed";
inline constexpr const char* kLastUntilKey = "keepAwake.lastUntil";

// "On" while a mode runs.
std::optional<std::string> headerTrailing(const KeepAwakeSnapshot& s);
// The eight chips of the grid in reading order.
std::array<ChipModel, 8> chips(const KeepAwakeSnapshot& s);
AgentsChipModel agentsChip(const KeepAwakeSnapshot& s);
// `timeOfDay` writes a date as a short local time of day ("3:45 PM").
StatusLine statusText(const KeepAwakeSnapshot& s, Date now, const std::function<std::string(Date)>& timeOfDay);
std::string sleepWhenDoneSubtitle(double grace);
LidClosedRowModel lidClosedRow(const KeepAwakeSnapshot& s);

// The next moment more than 30 s after now whose local wall time has the
// hour and minute of `time` (today or tomorrow). A wall time skipped by a
// clock change gives the first moment after the gap; one that occurs twice
// gives the earlier.
Date nextOccurrence(Date time, Date now);
Date nextOccurrence(int hour, int minute, Date now);
// "Today · 2 h 5 min from now", "Tomorrow · 24 h from now".
std::string untilCaption(Date time, Date now);
std::string untilCaption(int hour, int minute, Date now);
// The local hour and minute of a date.
std::pair<int, int> timeOfDay(Date date);
// Minutes rounded up: "0 min", "59 min", "2 h", "1 h 31 min".
std::string remaining(double seconds);
// Seconds rounded up, never negative: "1:00", "62:05".
std::string clock(double seconds);

}  // namespace KeepAwakePresenter
}  // namespace tarnwick
