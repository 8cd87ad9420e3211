#include "Iso8601.h"

#include <cstdio>

namespace tarnwick::iso8601 {

using namespace std::chrono;

std::string format(Date date) {
    const auto secs = floor<seconds>(date);
    const auto days = floor<std::chrono::days>(secs);
    const year_month_day ymd{days};
    const hh_mm_ss hms{secs - days};
    char buf[32];
    // Cannot be cut short: a year of this calendar takes at most six characters.
    (void)std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()));
    return buf;
}

namespace {

bool digits(std::string_view s, std::size_t pos, std::size_t count, int& out) {
    if (pos + count > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

}  // namespace

std::optional<Date> parse(std::string_view s) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
    if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
        !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
        return std::nullopt;
    if (h > 23 || mi > 59 || se > 59) return std::nullopt;
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (!ymd.ok()) return std::nullopt;

    std::size_t pos = 19;
    nanoseconds fraction{0};
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        const std::size_t start = pos;
        long long value = 0;
        int scale = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (scale < 9) {
                value = value * 10 + (s[pos] - '0');
                ++scale;
            }
            ++pos;
        }
        if (pos == start) return std::nullopt;
        while (scale < 9) {
            value *= 10;
            ++scale;
        }
        fraction = nanoseconds{value};
    }

    minutes offset{0};
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        const int sign = s[pos] == '-' ? -1 : 1;
        int oh = 0, om = 0;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        offset = minutes{sign * (oh * 60 + om)};
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;

    const sys_seconds local = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se};
    // Date counts nanoseconds in 64 bits (about 1678 to 2262): a year outside
    // that range from a peer or a file is refused rather than overflowing.
    constexpr auto limit = duration_cast<seconds>(Date::duration::max()) - seconds{1};
    const auto utc = (local - offset).time_since_epoch();
    if (utc > limit || utc < -limit) return std::nullopt;
    return time_point_cast<Date::duration>(local - offset + fraction);
}

}  // namespace tarnwick::iso8601
