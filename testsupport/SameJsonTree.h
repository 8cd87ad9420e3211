#pragma once
// Same kinds and same values all the way down: 5 read as unsigned and -0.0 as
// a float matter to the codecs even where nlohmann's == does not see them.
// Shared by the JSON tests and the differential fuzz target; any JSON tree
// (nlohmann::json) compares.

#include <cmath>
#include <cstddef>

#include <nlohmann/json.hpp>

namespace tarnwick::test {

inline bool sameTree(const nlohmann::json& a, const nlohmann::json& b) {
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
            if (i.key() != j.key() || !sameTree(*i, *j)) return false;
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!sameTree(a[i], b[i])) return false;
        return true;
    }
    if (a.is_number_float()) return std::signbit(a.get<double>()) == std::signbit(b.get<double>()) && a == b;
    return a == b;
}

}  // namespace tarnwick::test
