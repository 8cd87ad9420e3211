#pragma once
// The companion controller as the shell sees it: made with the unlock and lock
// closures, started at launch, told about lock changes, asked to pair and to
// pass failed-attempt photos to the phone. The link itself (identity, paired
// phone, transports) comes with the companion service; until then no phone is
// ever paired.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "Alerts/AlertSources.h"
#include "Companion/UnlockVerification.h"
#include "MenuBar/StatusProviders.h"
#include "Uuid.h"

namespace tarnwick {

class CompanionController final : public CompanionStatusProviding, public AlertPublishing {
public:
    struct PendingIntruderPhoto {
        Uuid photoID;
        std::chrono::system_clock::time_point capturedAt;
        int failedAttempts = 0;
        std::filesystem::path fileURL;
    };

    CompanionController(std::function<bool(const UnlockVerification&)> requestUnlock, std::function<void()> lockNow);

    CompanionStatus companionStatus() const override { return status_; }

    // The operation given at construction, for the phone's verified unlock:
    // true when the machine unlocked.
    bool requestUnlock(const UnlockVerification& verification) const {
        return requestUnlock_ && requestUnlock_(verification);
    }

    std::function<bool()> isMacOSScreenLocked = [] { return true; };
    std::function<void()> presentPairingWindow;

    void start();
    void setLocked(bool locked);
    void showPairing();
    void publishIntruderPhoto(const PendingIntruderPhoto& photo);
    // Without a paired phone the alert is dropped.
    void publish(const Alert& alert) override;
    void unpairAll();

    bool isLocked() const { return locked_; }
    std::optional<std::chrono::system_clock::time_point> lockedSince() const { return lockedSince_; }

private:
    std::function<bool(const UnlockVerification&)> requestUnlock_;
    std::function<void()> lockNow_;
    CompanionStatus status_;
    bool locked_ = false;
    std::optional<std::chrono::system_clock::time_point> lockedSince_;
};

}  // namespace tarnwick
