#pragma once
// The lock screen. Covers every display with a lock window, keeps input away
// from other programs through the input guard, checks the typed password, PIN
// or recovery code (off the GUI thread), slows guessing with a growing lockout,
// follows displays that come and go, and unlocks through `onUnlock`.
//
// Made once by the application and reused for every lock. Main thread only;
// every timer and worker result holds the controller weakly.

#include <QObject>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "App/LockerControlling.h"
#include "Crypto/SecretBytes.h"
#include "DisplayTopology.h"
#include "InputGuard.h"
#include "LockWindowGuard.h"
#include "LockReassertReason.h"
#include "Lock/LockScreenOptions.h"
#include "Lock/LockScreenPanel.h"
#include "Lock/LockSession.h"

class QScreen;

namespace tarnwick {

// The fingerprint reader as the lock screen uses it. Absent means unavailable.
class LockBiometrics {
public:
    enum class Outcome { success, cancelled, lockedOut, failed };
    virtual ~LockBiometrics() = default;
    virtual bool isAvailable() = 0;
    // Starts one evaluation; the completion runs later on the main thread.
    virtual void evaluate(const std::string& reason, std::function<void(Outcome)> completion) = 0;
    // Closes an open prompt; its completion then reports `cancelled`.
    virtual void cancel() = 0;
};

struct LockerServices {
    std::function<LockScreenOptions()> options;
    // Checks one credential (the typed text's UTF-8 bytes) against the stored
    // record. Called on a worker thread, so it must read what it needs afresh
    // and share nothing unguarded; it must not keep a copy of the credential.
    std::function<CredentialMatch(const crypto::SecretBytes& credential)> verifyCredential;
    InputGuard* guard = nullptr;  // not owned; required
    std::function<void(const std::string& line)> log;
    LockBiometrics* biometrics = nullptr;  // not owned; optional
    // Asked for a photo after a failed attempt (attempt number, most photos kept).
    std::function<void(int attempt, int maxPhotos)> captureFailedAttempt;
    // Draws a display's background into its lock window; the plain colour when absent.
    std::function<void(QWidget* content, QScreen* screen)> installBackground;
    // The screens to cover; Qt's list when absent.
    std::function<QList<QScreen*>()> screens;
    // Keeps the windows on top, shown and full size against other programs.
    // Not owned; optional: without it the windows are only raised through Qt.
    LockWindowGuard* windowGuard = nullptr;
};

// The credential check over the password record, for `verifyCredential`. The
// worker thread shares the store, so it is held by a shared pointer.
inline std::function<CredentialMatch(const crypto::SecretBytes&)> passwordRecordCheck(
    std::shared_ptr<const PasswordStore> store) {
    return [store = std::move(store)](const crypto::SecretBytes& credential) { return store->check(credential); };
}

class LockerController : public QObject, public LockerControlling {
public:
    LockerController(LockerServices services, std::function<void(bool recoveryUsed)> onUnlock);
    ~LockerController() override;

    void lock(const LockTrigger& trigger) override;
    bool requestUnlock(const UnlockVerification& verification) override;
    void unlock(bool recoveryUsed) override;
    bool isLocked() const override { return session_.isLocked(); }

    // Actions of the panel's controls.
    void submitCredential();
    void submitRecoveryField();
    void toggleRecoveryEntry();
    void touchIDTapped();
    // Hands one credential to the check; empty text is ignored. The
    // credential is wiped once the check is done with it.
    void verifyCredential(crypto::SecretBytes credential);

    // Brings the windows in line with the screens; run on every screen change.
    void reconcileDisplayWindows();

    // What the lock screen shows, for the application and tests.
    const std::vector<std::unique_ptr<LockScreenPanel>>& panels() const { return panels_; }
    LockScreenPanel* activePanel() const { return activePanel_; }
    const LockSession& session() const { return session_; }
    bool inputEnabled() const { return session_.inputEnabled(); }
    bool hotKeyGatePending() const { return gate_.has_value(); }
    bool biometricInProgress() const { return biometricInProgress_; }
    void activatePanel(LockScreenPanel* panel, LockScreenPanel* source);

private:
    struct HotKeyGate {
        int keyCode;
        std::uint32_t requiredFlags;
        bool keyReleased = false;
        bool modifiersReleased = false;
    };

    void log(const std::string& line) const;
    void setStatus(const std::string& text, LockStatusTone tone);
    void showLastStatus();
    void resetCredentialInput();
    void applyInputEnabled(bool focus);
    void setInputEnabled(bool enabled);

    // Windows.
    std::unique_ptr<LockScreenPanel> makePanel(QScreen* screen);
    void buildFreshPanels();
    void rebuildWindows();
    void buildPanels(std::optional<DisplayId> preferring, LockScreenPanel* carryingFrom);
    LockScreenPanel* preferredPanel() const;
    void focusActiveInput();
    void restoreInputStateAfterRebuild();
    void observeDisplays(bool observe);
    void scheduleReconcile();
    QList<QScreen*> screens() const;
    std::optional<DisplayId> displayIdOf(QScreen* screen);

    // Guard.
    void configureInitialInputState(const LockTrigger& trigger);
    void evaluateGate();
    void finishHotKeyInputGate();
    void observeInput(const InputGuard::ObservedInput& input);
    void installGuard();
    void uninstallGuard();
    void maintainLockPresentation(bool refocusInput);
    void checkPresentation();
    void withdrawProtectionWarningIfHeld();

    // Window guard: other programs hiding, covering, resizing or destroying a lock window.
    void startWindowGuard();
    void stopWindowGuard();
    // False when no guard keeps the windows (they are then raised through Qt).
    bool keepWindowsCovering();
    void windowsRepaired(const LockWindowGuard::Repair& repair);
    void reassertLock(LockReassertReason reason, const std::string& detail);

    // Credentials and lockout.
    void finishCheck(unsigned generation, CredentialMatch match);
    void beginLockout(int seconds);
    void tickLockout();
    void stopTimer(std::unique_ptr<QTimer>& timer);
    std::unique_ptr<QTimer> startTimer(int ms, bool repeating, std::function<void()> tick);

    // Touch ID.
    bool touchIDUsable();
    void showIdleHint();
    void attemptBiometricUnlock();
    void scheduleAutomaticTouchIDPrompt();
    bool handleTriggerKey(QEvent* event);
    bool isCredentialInputEmpty() const;
    bool eventFilter(QObject* watched, QEvent* event) override;

    LockerServices services_;
    std::function<void(bool)> onUnlock_;
    LockSession session_;
    std::vector<std::unique_ptr<LockScreenPanel>> panels_;
    LockScreenPanel* activePanel_ = nullptr;
    std::map<QString, DisplayId> displayIds_;
    DisplayId nextDisplayId_ = 1;
    bool observesDisplayChanges_ = false;
    std::vector<QMetaObject::Connection> displayConnections_;
    bool reconcileScheduled_ = false;
    // No screens at all (a closed lid): retry with a growing delay, logged once per episode.
    bool reconcileDeferred_ = false;
    int reconcileRetryMs_ = 50;
    std::unique_ptr<QTimer> reconcileRetryTimer_;

    std::optional<HotKeyGate> gate_;
    std::unique_ptr<QTimer> gateTimer_, gatePollTimer_, lockoutTimer_, clockTimer_, presentationTimer_,
        biometricPromptTimer_;
    std::optional<LockReassertReason> lastReassertReason_;
    bool guardInstalled_ = false;
    bool guardFailed_ = false;
    bool keysGoElsewhere_ = false;  // the grab failed in a session where it would protect

    unsigned checkGeneration_ = 0;
    QThreadPool checkPool_;

    bool biometricInProgress_ = false;
    unsigned biometricGeneration_ = 0;
    bool touchIDKeyArmed_ = false;
    bool keyMonitorInstalled_ = false;
};

}  // namespace tarnwick
