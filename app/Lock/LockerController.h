#pragma once
// The lock screen, put together from its parts: the lock cycle (the session,
// the credential check off the GUI thread, the lockout), display coverage (a
// lock window on every display, following displays as they come and go), the
// hot-key release gate and the fingerprint prompt. The controller runs the lock
// and unlock sequences between them and guards the lock itself: it keeps input
// away from other programs through the input guard and brings the lock back
// whenever it finds it covered or left. It unlocks through `onUnlock`.
//
// Made once by the application and reused for every lock. Main thread only.
// Every timer comes from `LockerServices::timers` and stops with the part that
// started it; a worker's result holds its receiver weakly.

#include <QObject>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "App/LockerControlling.h"
#include "Crypto/SecretBytes.h"
#include "InputGuard.h"
#include "LockCover.h"
#include "LockPaintWatch.h"
#include "LockWindowGuard.h"
#include "LockReassertReason.h"
#include "Lock/LockCaretRest.h"
#include "Lock/LockCycle.h"
#include "Lock/LockDisplayCoverage.h"
#include "Lock/LockFingerprintPrompt.h"
#include "Lock/LockHotKeyGate.h"
#include "Lock/LockScreenOptions.h"
#include "Lock/LockScreenPanel.h"
#include "Lock/LockSession.h"
#include "Lock/LockTimers.h"

class QScreen;

namespace tarnwick {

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
    // Not owned; optional. Chooses and draws the backgrounds from the settings
    // (in place of `installBackground`) and is told when a lock starts and ends.
    LockBackground* background = nullptr;
    // The screens to cover; Qt's list when absent.
    std::function<QList<QScreen*>()> screens;
    // Keeps the windows on top, shown and full size against other programs.
    // Not owned; optional: without it the windows are only raised through Qt.
    LockWindowGuard* windowGuard = nullptr;
    // Not owned; optional: Qt's timers when absent. Tests pass their own clock.
    LockTimers* timers = nullptr;
    // Not owned; optional. Covers the screen under the lock windows in a way
    // that outlives the process, so a restart while locked shows nothing.
    LockCover* cover = nullptr;
    // Not owned; optional. Tells where another program drew over the lock
    // windows; without it they are put back whole every second.
    LockPaintWatch* paintWatch = nullptr;
};

// The credential check over the password record, for `verifyCredential`. The
// worker thread shares the store, so it is held by a shared pointer.
inline std::function<CredentialMatch(const crypto::SecretBytes&)> passwordRecordCheck(
    std::shared_ptr<const PasswordStore> store) {
    return [store = std::move(store)](const crypto::SecretBytes& credential) { return store->check(credential); };
}

class LockerController : public QObject,
                         public LockerControlling,
                         private LockCycle::Host,
                         private LockDisplayCoverage::Host,
                         private LockFingerprintPrompt::Host {
public:
    LockerController(LockerServices services, std::function<void(bool recoveryUsed)> onUnlock);
    ~LockerController() override;

    void lock(const LockTrigger& trigger) override;
    bool requestUnlock(const UnlockVerification& verification) override;
    void unlock(bool recoveryUsed) override;
    bool isLocked() const override { return cycle_.session().isLocked(); }

    // Actions of the panel's controls.
    void submitCredential();
    void submitRecoveryField();
    void toggleRecoveryEntry();
    void touchIDTapped();
    // Hands one credential to the check; empty text is ignored. The
    // credential is wiped once the check is done with it.
    void verifyCredential(crypto::SecretBytes credential);

    // Brings the windows in line with the screens; run on every screen change.
    void reconcileDisplayWindows() { coverage_.reconcile(); }

    // What the lock screen shows, for the application and tests.
    const std::vector<std::unique_ptr<LockScreenPanel>>& panels() const { return coverage_.panels(); }
    LockScreenPanel* activePanel() const { return coverage_.activePanel(); }
    const LockSession& session() const { return cycle_.session(); }
    bool inputEnabled() const { return cycle_.session().inputEnabled(); }
    bool hotKeyGatePending() const { return gate_.pending(); }
    bool biometricInProgress() const { return prompt_.inProgress(); }
    void activatePanel(LockScreenPanel* panel, LockScreenPanel* source) { coverage_.activate(panel, source); }

private:
    void log(const std::string& line) const;
    void setStatus(const std::string& text, LockStatusTone tone);
    void showLastStatus();
    void resetCredentialInput();
    void applyInputEnabled(bool focus);
    void setInputEnabled(bool enabled);

    // Display coverage's view of the lock screen.
    bool inputsTakeInput() const override { return cycle_.session().inputEnabled() && !keysGoElsewhere_; }
    bool fingerprintUsable() const override { return prompt_.usable(); }
    bool fingerprintPromptOpen() const override { return prompt_.inProgress(); }
    void inputMoved(LockScreenPanel& panel) override;
    // New panels are made with enabled inputs: a lockout or a held gate turns them off again.
    void windowsRebuilt() override;
    void displaysReconciled() override;
    void windowsRepaired(const LockWindowGuard::Repair& repair) override;

    // Covers the whole screen, under the lock windows, until the unlock.
    void raiseCover();

    // Guard.
    void configureInitialInputState(const LockTrigger& trigger);
    void hotKeyGateReleased();
    void observeInput(const InputGuard::ObservedInput& input);
    void installGuard();
    void uninstallGuard();
    void maintainLockPresentation(bool refocusInput);
    void checkPresentation();
    // How often checkPresentation runs: `whole` when the last one found the lock intact.
    void pacePresentationChecks(bool whole);
    void withdrawProtectionWarningIfHeld();

    void reassertLock(LockReassertReason reason, const std::string& detail);

    // The lock cycle's reports.
    void checkFinished(const LockSession::CheckOutcome& outcome) override;
    void lockoutTicked(bool ended) override;

    // The fingerprint prompt's view of the lock screen.
    bool credentialInputEmpty() const override;
    void showStatus(const std::string& text, LockStatusTone tone) override { setStatus(text, tone); }
    void fingerprintMatched() override { unlock(false); }
    void promptClosed() override { maintainLockPresentation(true); }

    LockerServices services_;
    QtLockTimers qtTimers_;
    LockTimers& timers_;
    std::function<void(bool)> onUnlock_;

    LockCycle cycle_;
    LockHotKeyGate gate_;
    LockCaretRest caretRest_;
    std::unique_ptr<LockTimer> presentationTimer_;
    std::chrono::milliseconds presentationInterval_{0};
    std::optional<LockReassertReason> lastReassertReason_;
    bool guardInstalled_ = false;
    bool guardFailed_ = false;
    bool keysGoElsewhere_ = false;  // the grab failed in a session where it would protect

    LockDisplayCoverage coverage_;
    LockFingerprintPrompt prompt_;
};

}  // namespace tarnwick
