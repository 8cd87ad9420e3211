#include "Lock/FingerprintLockBiometrics.h"

#include <utility>

namespace tarnwick {

namespace {
LockBiometrics::Outcome lockOutcome(BiometricAuth::Outcome outcome) {
    switch (outcome) {
        case BiometricAuth::Outcome::success:
            return LockBiometrics::Outcome::success;
        case BiometricAuth::Outcome::cancelled:
            return LockBiometrics::Outcome::cancelled;
        case BiometricAuth::Outcome::lockedOut:
            return LockBiometrics::Outcome::lockedOut;
        case BiometricAuth::Outcome::failed:
            break;
    }
    return LockBiometrics::Outcome::failed;
}
}  // namespace

FingerprintLockBiometrics::FingerprintLockBiometrics(BiometricAuth& reader, std::function<void(const std::string&)> log)
    : reader_(reader), log_(std::move(log)) {}

FingerprintLockBiometrics::~FingerprintLockBiometrics() {
    if (open_ && *open_) reader_.cancel();
}

void FingerprintLockBiometrics::evaluate(const std::string&, std::function<void(Outcome)> completion) {
    auto open = std::make_shared<bool>(true);
    open_ = open;
    // Holds nothing of this object: the reply may come after it is gone.
    reader_.evaluate([open, log = log_, completion = std::move(completion)](const BiometricAuth::Result& result) {
        *open = false;
        if (result.outcome != BiometricAuth::Outcome::success && log) {
            const std::string why = result.description.empty() ? "unknown" : result.description;
            log((result.unavailable ? "biometrics unavailable: " : "biometric evaluate failed: ") + why);
        }
        if (completion) completion(lockOutcome(result.outcome));
    });
}

}  // namespace tarnwick
