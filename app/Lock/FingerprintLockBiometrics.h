#pragma once
// The lock screen's fingerprint interface over the platform's reader. Writes
// why an evaluation did not succeed to the log: "biometrics unavailable: ..."
// when none could start (no service, no reader), "biometric evaluate failed:
// ..." otherwise.
//
// GUI thread only. The reader must outlive this object; an evaluation still
// open when this object goes is cancelled, so the reader is given back.

#include <functional>
#include <memory>
#include <string>

#include "BiometricAuth.h"
#include "Lock/LockFingerprintPrompt.h"

namespace tarnwick {

class FingerprintLockBiometrics final : public LockBiometrics {
public:
    FingerprintLockBiometrics(BiometricAuth& reader, std::function<void(const std::string& line)> log);
    FingerprintLockBiometrics(const FingerprintLockBiometrics&) = delete;
    FingerprintLockBiometrics& operator=(const FingerprintLockBiometrics&) = delete;
    ~FingerprintLockBiometrics() override;

    bool isAvailable() override { return reader_.isAvailable(); }
    // The reader shows no prompt of its own, so `reason` has nowhere to go.
    void evaluate(const std::string& reason, std::function<void(Outcome)> completion) override;
    void cancel() override { reader_.cancel(); }

private:
    BiometricAuth& reader_;
    std::function<void(const std::string&)> log_;
    // Shared with the completion of the latest evaluation: true while it is open.
    std::shared_ptr<bool> open_;
};

}  // namespace tarnwick
