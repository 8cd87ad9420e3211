#include "MenuBar/Sections/UsagePresenter.h"

#include <algorithm>
#include <cmath>

#include "MenuBar/Sections/AgentText.h"

namespace tarnwick::UsagePresenter {

namespace {
constexpr const char* kDot = " \xC2\xB7 ";
}  // namespace

bool isUsable(double usedPercent) {
    return std::isfinite(usedPercent) && std::fabs(usedPercent) <= kLargestPercent;
}

bool isOverThreshold(const UsageWindow& window, std::optional<int> alertThreshold) {
    return alertThreshold && isUsable(window.usedPercent) && window.usedPercent >= static_cast<double>(*alertThreshold);
}

std::optional<std::string> headerTrailing(std::optional<int> alertThreshold) {
    if (!alertThreshold) return std::nullopt;
    return "Alert at " + std::to_string(*alertThreshold) + "%";
}

double fillWidth(double fraction, double width) {
    double f = fraction;
    if (!(f >= 0)) f = 0;
    if (f > 1) f = 1;
    return std::max(kMinimumFill, width * f);
}

Row row(const UsageWindow& window, std::optional<int> alertThreshold, Date now, const icu::Calendar& calendar,
        const icu::Locale& locale) {
    Row r;
    r.id = window.id();
    r.tool = AgentText::visibleLine(window.tool);
    r.detail = AgentText::visibleLine(window.detailText(now, calendar, locale));
    r.overThreshold = isOverThreshold(window, alertThreshold);
    std::string spoken;
    if (isUsable(window.usedPercent)) {
        r.percent = window.percentText();
        r.fraction = std::clamp(window.usedPercent / 100, 0.0, 1.0);
        spoken = window.spokenText(now);
    } else {
        r.percent = "\xE2\x80\x93";  // –
        std::string detail = window.detailText(now, calendar, locale);
        for (auto pos = detail.find(kDot); pos != std::string::npos; pos = detail.find(kDot, pos + 2))
            detail.replace(pos, std::string_view(kDot).size(), ", ");
        spoken = window.tool + ", usage not known, " + detail;
    }
    r.accessibleLabel = AgentText::visibleLine(spoken) + (r.overThreshold ? ", over the alert threshold" : "");
    return r;
}

}  // namespace tarnwick::UsagePresenter
