#pragma once
// A coding agent's usage-limit window (five-hour, weekly, spend or another
// length) with the display texts every screen uses, and the report of such
// windows that travels in the status. The texts are pure functions of the
// record, the time, a calendar and a locale.

#include <unicode/calendar.h>
#include <unicode/locid.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Iso8601.h"
#include "PayloadCoding.h"

namespace tarnwick {

struct UsageWindow {
    // Open vocabularies: a reader keeps texts it does not know.
    struct Kind {
        static constexpr const char* fiveHour = "fiveHour";
        static constexpr const char* weekly = "weekly";
        static constexpr const char* spend = "spend";
        static constexpr const char* other = "other";
    };
    struct Source {
        static constexpr const char* statusLine = "statusLine";
        static constexpr const char* usageCache = "usageCache";
        static constexpr const char* codexLog = "codexLog";
    };

    std::string toolID{};
    std::string tool{};
    std::string window{};
    std::optional<std::int64_t> windowMinutes{};
    double usedPercent = 0;  // as received when decoded; clamped by make()
    std::optional<Date> resetsAt{};
    Date observedAt{};
    std::optional<std::string> source{};
    std::optional<bool> isEstimate{};

    // The member-wise constructor of the producers: stores usedPercent
    // clamped to 0...100, with a value that is not a number taken as 0.
    static UsageWindow make(std::string toolID, std::string tool, std::string window,
                            std::optional<std::int64_t> windowMinutes, double usedPercent, std::optional<Date> resetsAt,
                            Date observedAt, std::optional<std::string> source, std::optional<bool> isEstimate);

    std::string id() const;
    double fraction() const { return usedPercent / 100; }
    std::string windowLabel() const;
    std::string percentText() const;
    // The calendar gives the day boundaries and the time zone.
    std::optional<std::string> resetText(Date now, const icu::Calendar& calendar, const icu::Locale& locale) const;
    std::optional<std::string> ageText(Date now, double freshFor) const;
    std::string detailText(Date now, const icu::Calendar& calendar, const icu::Locale& locale) const;
    // Uses the default calendar, time zone and locale of the process.
    std::string spokenText(Date now) const;

    bool operator==(const UsageWindow&) const = default;
};

struct UsageReport {
    static constexpr std::int64_t currentVersion = 1;

    std::int64_t version = currentVersion;
    std::vector<UsageWindow> windows{};
    std::optional<std::int64_t> alertThresholdPercent{};

    bool operator==(const UsageReport&) const = default;
};

}  // namespace tarnwick

template <>
struct tarnwick::cjson::Codec<tarnwick::UsageWindow> {
    static Json encode(const UsageWindow& w) {
        Json j = Json::object();
        put(j, "toolID", w.toolID);
        put(j, "tool", w.tool);
        put(j, "window", w.window);
        put(j, "windowMinutes", w.windowMinutes);
        put(j, "usedPercent", w.usedPercent);
        put(j, "resetsAt", w.resetsAt);
        put(j, "observedAt", w.observedAt);
        put(j, "source", w.source);
        put(j, "isEstimate", w.isEstimate);
        return j;
    }
    static UsageWindow decode(const Json& j) {
        return {field<std::string>(j, "toolID"),     field<std::string>(j, "tool"),
                field<std::string>(j, "window"),     optionalField<std::int64_t>(j, "windowMinutes"),
                field<double>(j, "usedPercent"),     optionalField<Date>(j, "resetsAt"),
                field<Date>(j, "observedAt"),        optionalField<std::string>(j, "source"),
                optionalField<bool>(j, "isEstimate")};
    }
};

template <>
struct tarnwick::cjson::Codec<tarnwick::UsageReport> {
    static Json encode(const UsageReport& r) {
        Json j = Json::object();
        put(j, "version", r.version);
        put(j, "windows", r.windows);
        put(j, "alertThresholdPercent", r.alertThresholdPercent);
        return j;
    }
    static UsageReport decode(const Json& j) {
        return {field<std::int64_t>(j, "version"), field<std::vector<UsageWindow>>(j, "windows"),
                optionalField<std::int64_t>(j, "alertThresholdPercent")};
    }
};
