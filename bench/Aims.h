#pragma once
// Every aim a benchmark checks is printed on a line of its own that ends in
// its verdict; a program that missed any exits with status 1, so that
// scripts/bench.sh can end `make bench` with the missed lines and a failure.

#include <algorithm>
#include <vector>

namespace tarnwick::bench {

inline int& missedAims() {
    static int missed = 0;
    return missed;
}

// "met", or "MISSED" (counted).
inline const char* verdict(bool met) {
    if (!met) ++missedAims();
    return met ? "met" : "MISSED";
}

inline int exitStatus() {
    return missedAims() == 0 ? 0 : 1;
}

// The middle sample, or the mean of the two middle ones; 0 for none.
inline double median(std::vector<double> samples) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples.size() % 2 ? samples[samples.size() / 2]
                              : (samples[samples.size() / 2 - 1] + samples[samples.size() / 2]) / 2;
}

}  // namespace tarnwick::bench
