#pragma once
// The panel's short time texts. Pure; other panel parts add their own
// formatters here so that every section words time the same way.

#include <string>

#include "Iso8601.h"

namespace tarnwick::PanelFormat {

// Whole minutes, truncated: under one "now", up to 59 "N min", else "N h"
// (whole hours, truncated). Negative intervals are "now"; callers pass
// intervals between two real dates (finite).
std::string shortInterval(double seconds);

// shortInterval(now - date) followed by " ago", or "just now" (also for a
// date in the future).
std::string ago(Date date, Date now);

}  // namespace tarnwick::PanelFormat
