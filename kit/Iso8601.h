#pragma once
// Dates as the companion and the agents' files write them: ISO 8601 internet
// date-time. We write UTC with whole seconds and "Z" (20 characters); we read
// that form plus an optional fraction of a second and a numeric offset.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

using Date = std::chrono::system_clock::time_point;

namespace iso8601 {

// "2026-12-12T18:11:31Z"; the fraction of a second is dropped (floored).
std::string format(Date date);
// nullopt for anything that is not an ISO 8601 date-time.
std::optional<Date> parse(std::string_view s);

}  // namespace iso8601

// Seconds between two dates as a double, the unit intervals use throughout.
inline double secondsBetween(Date from, Date to) {
    return std::chrono::duration<double>(to - from).count();
}

inline Date addSeconds(Date date, double seconds) {
    return date + std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds));
}

// A date from seconds since 1970, and back.
inline Date dateFromUnixSeconds(double seconds) {
    return Date{} + std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds));
}
inline double unixSeconds(Date date) {
    return std::chrono::duration<double>(date.time_since_epoch()).count();
}

}  // namespace tarnwick
