#pragma once
// How an unlock was verified outside the lock screen.

#include <string>

namespace tarnwick {

struct UnlockVerification {
    // Verified by the paired phone, named here for the log.
    struct Companion {
        std::string deviceName;
        bool operator==(const Companion&) const = default;
    };
    Companion companion;

    static UnlockVerification byCompanion(std::string deviceName) { return {Companion{std::move(deviceName)}}; }
    bool operator==(const UnlockVerification&) const = default;
};

}  // namespace tarnwick
