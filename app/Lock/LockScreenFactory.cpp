#include "Lock/LockScreenFactory.h"

#include "Auth/PasswordStore.h"
#include "Background/LockBackgrounds.h"
#include "Camera/FailedAttemptPhotoHook.h"
#include "KeyCodes.h"
#include "Lock/FingerprintLockBiometrics.h"
#include "Lock/LockerController.h"
#include "Logging/AppLog.h"
#include "Settings/AppSettings.h"
#include "linux/X11InputGuard.h"
#include "linux/X11LockCover.h"
#include "linux/X11LockPaintWatch.h"
#include "linux/X11LockWindowGuard.h"
#include "linux/X11ScreenCapture.h"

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

LockBackgroundSettings readBackgroundSettings(const AppSettings& settings) {
    LockBackgroundSettings b;
    b.kind = settings.backgroundEffectKind();
    b.blurLevel = settings.blurLevel();
    b.colorID = settings.backgroundColorID();
    b.mediaKind = settings.backgroundMediaKind();
    b.inputMode = settings.inputAppearanceMode();
    return b;
}

// Owns the guards and the fingerprint adapter the controller uses, so they
// all live and die together.
class LockScreen final : public LockerControlling {
public:
    LockScreen(PasswordStore& store, AppSettings& settings, BiometricAuth& fingerprint, FailedAttemptCamera* camera,
               DesktopPicture* desktopPicture, std::function<void(bool)> onUnlock)
        : guard_(std::make_unique<X11InputGuard>()),
          windowGuard_(std::make_unique<X11LockWindowGuard>()),
          paintWatch_(std::make_unique<X11LockPaintWatch>()),
          cover_(std::make_unique<X11LockCover>()),
          capture_(std::make_unique<X11ScreenCapture>()),
          biometrics_(std::make_unique<FingerprintLockBiometrics>(
              fingerprint, [](const std::string& line) { AppLog::write(line); })) {
        LockerServices services;
        services.options = [&settings] { return readOptions(settings); };
        // The store outlives the controller, and the controller waits for a
        // running check before it goes; the check only reads the record file.
        services.verifyCredential = [&store](const crypto::SecretBytes& credential) { return store.check(credential); };
        services.guard = guard_.get();
        services.windowGuard = windowGuard_.get();
        services.paintWatch = paintWatch_.get();
        services.cover = cover_.get();
        services.log = [](const std::string& line) { AppLog::write(line); };
        services.biometrics = biometrics_.get();
        LockBackgrounds::Services backgroundServices;
        backgroundServices.settings = [&settings] { return readBackgroundSettings(settings); };
        backgroundServices.beginMediaAccess = [&settings] { return settings.beginBackgroundMediaAccess(); };
        backgroundServices.automaticAppearance = [&settings](std::optional<double> sample) {
            return settings.autoInputAppearance(sample);
        };
        backgroundServices.capture = capture_.get();
        backgroundServices.desktopPicture = desktopPicture;
        backgroundServices.log = [](const std::string& line) { AppLog::write(line); };
        backgrounds_ = std::make_unique<LockBackgrounds>(std::move(backgroundServices));
        services.background = backgrounds_.get();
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
    std::unique_ptr<X11LockPaintWatch> paintWatch_;
    std::unique_ptr<X11LockCover> cover_;
    std::unique_ptr<X11ScreenCapture> capture_;
    std::unique_ptr<LockBackgrounds> backgrounds_;
    std::unique_ptr<FingerprintLockBiometrics> biometrics_;
    std::unique_ptr<LockerController> controller_;
};

}  // namespace

LockerFactory lockScreenFactory(BiometricAuth& fingerprint, FailedAttemptCamera* camera,
                                DesktopPicture* desktopPicture) {
    return [&fingerprint, camera, desktopPicture](PasswordStore& store, AppSettings& settings,
                                                  std::function<void(bool)> onUnlock) {
        return std::unique_ptr<LockerControlling>(
            std::make_unique<LockScreen>(store, settings, fingerprint, camera, desktopPicture, std::move(onUnlock)));
    };
}

}  // namespace tarnwick
