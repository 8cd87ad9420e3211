#pragma once
// Release notes shown in the settings window, newest first.

#include <string>
#include <vector>

namespace tarnwick {

struct Changelog {
    struct Entry {
        std::string version;
        std::string date;  // ISO-8601 calendar date
        std::vector<std::string> changes;
    };
    static const std::vector<Entry>& entries();
};

}  // namespace tarnwick
