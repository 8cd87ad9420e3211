#include "MenuBar/PanelFormat.h"

#include <chrono>
#include <cmath>

namespace tarnwick::PanelFormat {

std::string shortInterval(double seconds) {
    if (!std::isfinite(seconds) || seconds < 60) return "now";
    // Bounded before the conversion: an absurd interval must not overflow.
    const double minutes = std::trunc(std::min(seconds, 1e15) / 60);
    const auto m = static_cast<long long>(minutes);
    if (m > 59) return std::to_string(m / 60) + " h";
    return std::to_string(m) + " min";
}

std::string ago(Date date, Date now) {
    const double seconds = std::chrono::duration<double>(now - date).count();
    const std::string s = shortInterval(seconds);
    return s == "now" ? "just now" : s + " ago";
}

}  // namespace tarnwick::PanelFormat
