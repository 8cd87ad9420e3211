#include "ShortcutsLogic.h"

namespace tarnwick::ShortcutsLogic {
namespace {

// The length of the line break starting at s[i], 0 when there is none.
std::size_t breakAt(std::string_view s, std::size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\r') return (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
    if (c == '\n' || c == '\v' || c == '\f') return 1;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return 2;
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
        unsigned char d = static_cast<unsigned char>(s[i + 2]);
        if (d == 0xA8 || d == 0xA9) return 3;
    }
    return 0;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::vector<std::string_view> lines(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size();) {
        if (std::size_t len = breakAt(s, i)) {
            if (i > start) out.push_back(s.substr(start, i - start));
            i += len;
            start = i;
        } else {
            ++i;
        }
    }
    if (start < s.size()) out.push_back(s.substr(start));
    return out;
}

}  // namespace

std::vector<std::string> names(std::string_view listOutput) {
    std::vector<std::string> out;
    for (auto line : lines(listOutput)) {
        auto t = trim(line);
        if (!t.empty()) out.emplace_back(t);
    }
    return out;
}

std::string failureLine(int exitCode, std::string_view stderrText) {
    auto all = lines(stderrText);
    if (!all.empty()) {
        auto first = trim(all.front());
        if (!first.empty()) {
            // Cut at a character boundary: continuation bytes never start one.
            std::size_t count = 0;
            std::size_t i = 0;
            for (; i < first.size(); ++i) {
                if ((static_cast<unsigned char>(first[i]) & 0xC0) == 0x80) continue;
                if (count == 120) break;
                ++count;
            }
            return std::string(first.substr(0, i));
        }
    }
    return "Stopped with an error (" + std::to_string(exitCode) + ")";
}

}  // namespace tarnwick::ShortcutsLogic
