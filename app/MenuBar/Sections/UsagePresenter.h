#pragma once
// What the panel's usage section shows: one row per usage window with its
// detail line, percent, bar and the warning mark at or over the alert
// threshold. A percentage that is not a number, or beyond any real usage,
// shows "–", fills nothing and never counts as over the threshold. Pure.

#include <unicode/calendar.h>
#include <unicode/locid.h>

#include <optional>
#include <string>
#include <vector>

#include "UsageWindow.h"

namespace tarnwick::UsagePresenter {

inline constexpr const char* kTitle = "Usage limits";
inline constexpr int kRefreshSeconds = 60;
// Above this a figure is taken as garbage rather than a limit run over.
inline constexpr double kLargestPercent = 1000;
inline constexpr double kBarHeight = 4;
inline constexpr double kMinimumFill = 4;

struct Row {
    std::string id;
    std::string tool;
    std::string detail;
    std::string percent;  // "90%", or "–"
    bool overThreshold = false;
    double fraction = 0;  // for the bar, within 0...1
    std::string accessibleLabel;
};

// A finite percentage no larger than kLargestPercent in size.
bool isUsable(double usedPercent);
bool isOverThreshold(const UsageWindow& window, std::optional<int> alertThreshold);
// "Alert at 90%"; none without a threshold.
std::optional<std::string> headerTrailing(std::optional<int> alertThreshold);
Row row(const UsageWindow& window, std::optional<int> alertThreshold, Date now, const icu::Calendar& calendar,
        const icu::Locale& locale);
// The fill's width in a bar `width` wide: the fraction within 0...1 (not a
// number as 0), never narrower than kMinimumFill.
double fillWidth(double fraction, double width);

}  // namespace tarnwick::UsagePresenter
