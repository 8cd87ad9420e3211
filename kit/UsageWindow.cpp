#include "UsageWindow.h"

#include <unicode/dtptngen.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

#include <cmath>
#include <memory>

namespace tarnwick {

namespace {

constexpr const char* kSeparator = " \xC2\xB7 ";  // space, middle dot, space

UDate udate(Date d) {
    return std::chrono::duration<double, std::milli>(d.time_since_epoch()).count();
}

// The whole percentage shown. Decoded values are kept as received, so a peer
// may send anything; the texts show it within 0...100 (not a number as 0)
// and never convert an unchecked double to an integer.
std::int64_t shownPercent(double usedPercent) {
    double p = usedPercent;
    if (!(p >= 0)) p = 0;
    if (p > 100) p = 100;
    return static_cast<std::int64_t>(std::round(p));  // halves away from zero
}

std::string formatSkeleton(Date date, const char* skeleton, const icu::Calendar& calendar, const icu::Locale& locale) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(locale, status));
    if (U_FAILURE(status)) return iso8601::format(date);
    const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString(skeleton, -1, US_INV), status);
    if (U_FAILURE(status)) return iso8601::format(date);
    icu::SimpleDateFormat formatter(pattern, locale, status);
    if (U_FAILURE(status)) return iso8601::format(date);
    formatter.setCalendar(calendar);
    formatter.setTimeZone(calendar.getTimeZone());
    icu::UnicodeString text;
    formatter.format(udate(date), text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

bool sameDay(Date a, Date b, const icu::Calendar& calendar) {
    std::unique_ptr<icu::Calendar> cal(calendar.clone());
    if (!cal) return false;
    UErrorCode status = U_ZERO_ERROR;
    cal->setTime(udate(a), status);
    const int eraA = cal->get(UCAL_ERA, status), yearA = cal->get(UCAL_YEAR, status),
              dayA = cal->get(UCAL_DAY_OF_YEAR, status);
    cal->setTime(udate(b), status);
    const int eraB = cal->get(UCAL_ERA, status), yearB = cal->get(UCAL_YEAR, status),
              dayB = cal->get(UCAL_DAY_OF_YEAR, status);
    return U_SUCCESS(status) && eraA == eraB && yearA == yearB && dayA == dayB;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
}

}  // namespace

UsageWindow UsageWindow::make(std::string toolID, std::string tool, std::string window,
                              std::optional<std::int64_t> windowMinutes, double usedPercent,
                              std::optional<Date> resetsAt, Date observedAt, std::optional<std::string> source,
                              std::optional<bool> isEstimate) {
    if (!(usedPercent >= 0)) usedPercent = 0;
    if (usedPercent > 100) usedPercent = 100;
    return {std::move(toolID), std::move(tool), std::move(window), windowMinutes, usedPercent,
            resetsAt,          observedAt,      std::move(source), isEstimate};
}

std::string UsageWindow::id() const {
    return toolID + ":" + window + ":" + std::to_string(windowMinutes.value_or(0));
}

std::string UsageWindow::windowLabel() const {
    if (window == Kind::fiveHour) return "5-hour window";
    if (window == Kind::weekly) return "Weekly";
    if (window == Kind::spend) return "Spend limit";
    if (windowMinutes && *windowMinutes >= 1) {
        if (*windowMinutes % 60 == 0) return std::to_string(*windowMinutes / 60) + "-hour window";
        return std::to_string(*windowMinutes) + "-minute window";
    }
    return "Limit";
}

std::string UsageWindow::percentText() const {
    return std::to_string(shownPercent(usedPercent)) + "%";
}

std::optional<std::string> UsageWindow::resetText(Date now, const icu::Calendar& calendar,
                                                  const icu::Locale& locale) const {
    if (!resetsAt) return std::nullopt;
    if (*resetsAt <= now) return "reset";
    if (sameDay(*resetsAt, now, calendar)) return "resets at " + formatSkeleton(*resetsAt, "jmm", calendar, locale);
    if (unixSeconds(*resetsAt) - unixSeconds(now) < 518'400)
        return "resets " + formatSkeleton(*resetsAt, "EEEE", calendar, locale);
    return "resets " + formatSkeleton(*resetsAt, "dMMM", calendar, locale);
}

std::optional<std::string> UsageWindow::ageText(Date now, double freshFor) const {
    // In double: the difference of two far-apart dates from a peer would
    // overflow the clock's integer nanoseconds.
    const double age = unixSeconds(now) - unixSeconds(observedAt);
    if (!(age > freshFor)) return std::nullopt;
    const auto minutes = static_cast<std::int64_t>(std::trunc(age / 60));
    if (minutes < 60) return "as of " + std::to_string(minutes) + " min ago";
    if (minutes >= 2'880) return "as of " + std::to_string(minutes / 1'440) + " days ago";
    return "as of " + std::to_string(minutes / 60) + " h ago";
}

std::string UsageWindow::detailText(Date now, const icu::Calendar& calendar, const icu::Locale& locale) const {
    std::string text = windowLabel();
    const auto append = [&](const std::optional<std::string>& part) {
        if (part) text += kSeparator + *part;
    };
    append(resetText(now, calendar, locale));
    if (isEstimate.value_or(false)) append(std::string("estimate"));
    append(ageText(now, 900));
    return text;
}

std::string UsageWindow::spokenText(Date now) const {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(status));
    std::string detail;
    if (U_SUCCESS(status) && calendar) {
        detail = detailText(now, *calendar, icu::Locale::getDefault());
    } else {
        detail = windowLabel();
    }
    replaceAll(detail, kSeparator, ", ");
    return tool + ", " + std::to_string(shownPercent(usedPercent)) + " percent used, " + detail;
}

}  // namespace tarnwick
