#pragma once
// A time as Codex writes it in its rollouts: ISO 8601 in UTC, to the
// millisecond.

#include <chrono>
#include <cstdio>
#include <string>

#include "Iso8601.h"

namespace tarnwick::test {

inline std::string codexTime(Date t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    std::string text = iso8601::format(t);
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(ms));
    text.replace(text.size() - 1, 1, fraction);
    return text;
}

}  // namespace tarnwick::test
