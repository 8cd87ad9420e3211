#include "Lock/LockScreenFactory.h"

#include "Auth/PasswordStore.h"
#include "KeyCodes.h"
#include "Lock/FingerprintLockBiometrics.h"
#include "Camera/FailedAttemptPhotoHook.h"
#include "Lock/LockerController.h"
#include "Logging/AppLog.h"
#include "Settings/AppSettings.h"
#include "linux/X11InputGuard.h"
#include "linux/X11LockWindowGuard.h"

namespace tarnwick {
namespace {

LockScreenOptions readOptions(const AppSettings& settings) {
    LockScreenOptions o;
    o.unlockStyle = settings.unlockStyle();
    o.pinLength = settings.pinLength();
    o.unlockDisplayName = settings.unlockDisplayName();
    o.displayTitle = settings.displayTitle();
    o.liquidGlassInputs = settings.liquidGlassInputsEnabled();
    o.inputAppearance = settings.inputAppearanceMode();
    o.automaticAppearance = settings.autoInputAppearance(std::nullopt);
    o.useTouchID = settings.useTouchID();
    o.touchIDPromptOnLock = settings.touchIDPromptOnLock();
    switch (settings.touchIDTriggerKey()) {
        case TouchIDTriggerKey::returnKey:
            o.touchIDTriggerKeyName = "Return", o.touchIDTriggerKeyCode = keycodes::code(keycodes::Key::returnKey);
            break;
        case TouchIDTriggerKey::tab:
            o.touchIDTriggerKeyName = "Tab", o.touchIDTriggerKeyCode = keycodes::code(keycodes::Key::tab);
            break;
        case TouchIDTriggerKey::escape:
            o.touchIDTriggerKeyName = "Esc", o.touchIDTriggerKeyCode = keycodes::code(keycodes::Key::escape);
            break;
        case TouchIDTriggerKey::space:
            o.touchIDTriggerKeyName = "Space", o.touchIDTriggerKeyCode = keycodes::code(keycodes::Key::space);
            break;
    }
    o.capturePhotoOnFailure = settings.capturePhotoOnFailure();
    o.maxFailedAttemptPhotos = static_cast<int>(settings.maxFailedAttemptPhotos());
    return o;
}

// Owns the guards and the fingerprint adapter the controller uses, so they
// all live and die together.
class LockScreen final : public LockerControlling {
public:
    LockScreen(PasswordStore& store, AppSettings& settings, BiometricAuth& fingerprint, FailedAttemptCamera* camera,
               std::function<void(bool)> onUnlock)
        : guard_(std::make_unique<X11InputGuard>()),
          windowGuard_(std::make_unique<X11LockWindowGuard>()),
          biometrics_(std::make_unique<FingerprintLockBiometrics>(
              fingerprint, [](const std::string& line) { AppLog::write(line); })) {
        LockerServices services;
        services.options = [&settings] { return readOptions(settings); };
        // The store outlives the controller, and the controller waits for a
        // running check before it goes; the check only reads the record file.
        services.verifyCredential = [&store](const crypto::SecretBytes& credential) { return store.check(credential); };
        services.guard = guard_.get();
        services.windowGuard = windowGuard_.get();
        services.log = [](const std::string& line) { AppLog::write(line); };
        services.biometrics = biometrics_.get();
        if (camera) {
            std::weak_ptr<int> alive = alive_;
            services.captureFailedAttempt = failedAttemptPhotoHook(
                *camera, [](const std::string& line) { AppLog::write(line); },
                [this, alive](const std::filesystem::path& photo, int attempt) {
                    if (!alive.expired() && onFailedAttemptPhoto) onFailedAttemptPhoto(photo, attempt);
                });
        }
        controller_ = std::make_unique<LockerController>(std::move(services), std::move(onUnlock));
    }

    void lock(const LockTrigger& trigger) override { controller_->lock(trigger); }
    void unlock(bool recoveryUsed) override { controller_->unlock(recoveryUsed); }
    bool requestUnlock(const UnlockVerification& verification) override {
        return controller_->requestUnlock(verification);
    }
    bool isLocked() const override { return controller_->isLocked(); }

private:
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // a photo that arrives later asks this
    std::unique_ptr<X11InputGuard> guard_;
    std::unique_ptr<X11LockWindowGuard> windowGuard_;
    std::unique_ptr<FingerprintLockBiometrics> biometrics_;
    std::unique_ptr<LockerController> controller_;
};

}  // namespace

LockerFactory lockScreenFactory(BiometricAuth& fingerprint, FailedAttemptCamera* camera) {
    return [&fingerprint, camera](PasswordStore& store, AppSettings& settings, std::function<void(bool)> onUnlock) {
        return std::unique_ptr<LockerControlling>(
            std::make_unique<LockScreen>(store, settings, fingerprint, camera, std::move(onUnlock)));
    };
}

}  // namespace tarnwick
