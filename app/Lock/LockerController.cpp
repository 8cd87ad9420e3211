#include "Lock/LockerController.h"

#include <QGuiApplication>
#include <QLineEdit>
#include <QPointer>
#include <span>
#include <sstream>
#include <string_view>

#include "KeyCodes.h"
#include "LockKeyFilter.h"
#include "LockPresentationPolicy.h"
#include "Views/PINInputView.h"

namespace tarnwick {
namespace {

// The guard's grab stands for the presentation options of a system that has
// them: held means every required option is in force.
constexpr LockPresentationPolicy::PresentationOptions kRequiredOptions = 0x1EA;

// The presentation check while anything is amiss, and once the lock is found
// whole. The guards hear of every grab lost and every window touched the
// moment it happens; the round only catches what they might miss, and an idle
// lock that looked four times a second would keep the machine awake for it.
constexpr std::chrono::milliseconds kAmissCheckInterval(250);
constexpr std::chrono::milliseconds kWholeCheckInterval(1000);

// A field's text as the check takes it. The UTF-8 copy made on the way is
// wiped here; the QString shares the field's own buffer, which goes when the
// field is cleared.
crypto::SecretBytes credentialFrom(const QString& text) {
    QByteArray utf8 = text.toUtf8();
    const auto bytes = std::span(reinterpret_cast<std::uint8_t*>(utf8.data()), static_cast<std::size_t>(utf8.size()));
    crypto::SecretBytes credential(bytes);
    crypto::wipe(bytes);
    return credential;
}

LockDisplayCoverage::Services coverageServices(const LockerServices& services) {
    return {services.options,     services.screens, services.installBackground, services.background,
            services.windowGuard, services.log,     services.paintWatch};
}

// The panels' controls act on the controller while it exists.
LockDisplayCoverage::PanelActions panelActions(LockerController* controller) {
    QPointer<LockerController> self(controller);
    LockDisplayCoverage::PanelActions actions;
    actions.submitPassword = [self] {
        if (self) self->submitCredential();
    };
    actions.submitRecovery = [self] {
        if (self) self->submitRecoveryField();
    };
    actions.toggleRecovery = [self] {
        if (self) self->toggleRecoveryEntry();
    };
    actions.touchID = [self] {
        if (self) self->touchIDTapped();
    };
    actions.pinComplete = [self](const std::string& pin) {
        const auto digits = std::span(reinterpret_cast<const std::uint8_t*>(pin.data()), pin.size());
        if (self) self->verifyCredential(crypto::SecretBytes(digits));
    };
    return actions;
}

}  // namespace

LockerController::LockerController(LockerServices services, std::function<void(bool)> onUnlock)
    : services_(std::move(services)),
      timers_(services_.timers ? *services_.timers : static_cast<LockTimers&>(qtTimers_)),
      onUnlock_(std::move(onUnlock)),
      cycle_(services_.verifyCredential, timers_, *this),
      gate_(*services_.guard, timers_, [this] { hotKeyGateReleased(); }),
      caretRest_(timers_),
      coverage_(coverageServices(services_), panelActions(this), cycle_.session(), timers_, *this),
      prompt_(services_.biometrics, services_.options, cycle_.session(), timers_, *this) {}

LockerController::~LockerController() {
    if (guardInstalled_) services_.guard->stop();
}

void LockerController::log(const std::string& line) const {
    if (services_.log) services_.log(line);
}

// ---- status and inputs ----------------------------------------------------

void LockerController::setStatus(const std::string& text, LockStatusTone tone) {
    cycle_.session().setStatus({text, tone});
    showLastStatus();
}

void LockerController::showLastStatus() {
    if (!activePanel()) return;
    const auto& status = cycle_.session().lastStatus();
    activePanel()->status()->show(QString::fromStdString(status.text), status.tone);
}

void LockerController::resetCredentialInput() {
    for (auto& panel : coverage_.panels()) panel->clearInput();
}

void LockerController::applyInputEnabled(bool focus) {
    // While no grab of ours holds, whatever is typed goes to another program:
    // the field must not look as if it were taking the password.
    const bool enabled = cycle_.session().inputEnabled() && !keysGoElsewhere_;
    for (auto& panel : coverage_.panels()) panel->setInputsEnabled(enabled);
    if (enabled && focus) coverage_.focusActiveInput();
}

void LockerController::setInputEnabled(bool enabled) {
    cycle_.session().setInputHeld(!enabled);
    applyInputEnabled(true);
}

// ---- lock and unlock --------------------------------------------------------

void LockerController::lock(const LockTrigger& trigger) {
    if (cycle_.session().isLocked()) return;
    // Before the lock windows take the focus: the unlock gives it back.
    services_.guard->rememberFocus();
    coverage_.observeDisplays(true);
    cycle_.begin();
    // Before the windows appear: the background may read what the screens show.
    if (services_.background) {
        if (trigger.relaunched) {
            services_.background->relockStarting();
        } else {
            services_.background->lockStarting();
        }
    }
    raiseCover();
    coverage_.buildFresh();
    resetCredentialInput();
    setStatus("", LockStatusTone::info);
    configureInitialInputState(trigger);
    installGuard();
    coverage_.startWindowGuard();
    coverage_.startPaintWatch();
    coverage_.startClock();
    maintainLockPresentation(true);
    // This lock is up over the cover of an earlier run that ended while
    // locked (and over this run's own): that one can go now.
    if (services_.cover) services_.cover->removeLeftovers();
    lastReassertReason_.reset();
    presentationTimer_.reset();
    pacePresentationChecks(false);
    caretRest_.begin();
    prompt_.lockStarted();
}

void LockerController::raiseCover() {
    if (!services_.cover) return;
    if (!services_.cover->raise()) log("lock cover unavailable: no display");
    if (services_.windowGuard) services_.windowGuard->keepBeneath(services_.cover->windows());
}

bool LockerController::requestUnlock(const UnlockVerification& verification) {
    if (!cycle_.session().isLocked()) return false;
    if (!cycle_.session().mayUnlockFromPhone()) {
        log("requestUnlock refused during lockout: " + describe(verification));
        return false;
    }
    log("requestUnlock: " + describe(verification));
    unlock(false);
    return true;
}

void LockerController::unlock(bool recoveryUsed) {
    if (!cycle_.session().isLocked()) return;
    log(std::string("unlock begin recoveryUsed=") + (recoveryUsed ? "true" : "false"));
    cycle_.end();
    prompt_.lockEnded();
    coverage_.observeDisplays(false);
    gate_.cancel();
    coverage_.stopClock();
    presentationTimer_.reset();
    caretRest_.end();
    // After a restart while locked, the focus this run noted is on the cover
    // the earlier run left; the user's own window was noted with that cover.
    if (services_.cover) {
        if (const auto focus = services_.cover->focusBeforeCover()) services_.guard->restoreFocusTo(*focus);
    }
    uninstallGuard();
    coverage_.stopWindowGuard();
    coverage_.stopPaintWatch();
    resetCredentialInput();
    // Under the lock windows, so it goes unseen.
    if (services_.cover) services_.cover->remove();
    coverage_.closeWindows();
    if (services_.background) services_.background->lockEnded();
    if (onUnlock_) onUnlock_(recoveryUsed);
    log("unlock end");
}

// ---- credentials ------------------------------------------------------------

void LockerController::submitCredential() {
    if (activePanel() && activePanel()->passwordField()) {
        verifyCredential(credentialFrom(activePanel()->passwordField()->text()));
    }
}

void LockerController::submitRecoveryField() {
    if (activePanel() && activePanel()->recoveryField()) {
        verifyCredential(credentialFrom(activePanel()->recoveryField()->text()));
    }
}

void LockerController::verifyCredential(crypto::SecretBytes credential) {
    if (!cycle_.check(std::move(credential))) return;
    // Inputs stay off while the check runs, so a second guess cannot start beside it.
    applyInputEnabled(false);
}

void LockerController::checkFinished(const LockSession::CheckOutcome& outcome) {
    using Kind = LockSession::CheckOutcome::Kind;
    switch (outcome.kind) {
        case Kind::ignored: return;
        case Kind::unlock: unlock(outcome.recoveryUsed); return;
        case Kind::incorrect:
        case Kind::lockout: {
            // The count and the delay only: never what was typed.
            log("credential rejected: failed attempt " + std::to_string(outcome.attempt) +
                (outcome.kind == Kind::lockout
                     ? "; input locked out for " + std::to_string(outcome.lockoutSeconds) + " s"
                     : ""));
            resetCredentialInput();
            const auto options = services_.options();
            if (options.capturePhotoOnFailure && services_.captureFailedAttempt) {
                services_.captureFailedAttempt(outcome.attempt, options.maxFailedAttemptPhotos);
            }
            if (outcome.kind == Kind::lockout) {
                applyInputEnabled(false);
                setStatus(lock_texts::lockoutCountdown(outcome.lockoutSeconds), LockStatusTone::error);
            } else {
                showLastStatus();
                applyInputEnabled(true);
            }
            return;
        }
    }
}

void LockerController::lockoutTicked(bool ended) {
    showLastStatus();
    if (!ended) return;
    applyInputEnabled(true);
    prompt_.showIdleHint();
}

void LockerController::toggleRecoveryEntry() {
    if (!activePanel() || !activePanel()->recoveryField() || !activePanel()->recoveryContainer() ||
        !activePanel()->pinInput()) {
        return;
    }
    const bool showRecovery = activePanel()->recoveryContainer()->isHidden();
    activePanel()->recoveryContainer()->setVisible(showRecovery);
    activePanel()->pinInput()->setVisible(!showRecovery);
    if (showRecovery) {
        setStatus(lock_texts::enterRecovery, LockStatusTone::info);
        activePanel()->recoveryField()->clear();
        activePanel()->recoveryField()->setFocus();
    } else {
        setStatus("", LockStatusTone::info);
        activePanel()->pinInput()->setFocus();
    }
}

bool LockerController::credentialInputEmpty() const {
    if (!activePanel()) return true;
    if (activePanel()->showsRecovery()) {
        return !activePanel()->recoveryField() || activePanel()->recoveryField()->text().isEmpty();
    }
    if (activePanel()->pinInput()) return activePanel()->pinInput()->digits().empty();
    if (activePanel()->passwordField()) return activePanel()->passwordField()->text().isEmpty();
    return true;
}

// ---- what coverage asks -------------------------------------------------------

void LockerController::inputMoved(LockScreenPanel& panel) {
    showLastStatus();
    if (guardInstalled_) services_.guard->setInputWindow(panel.window()->winId());
}

void LockerController::displaysReconciled() {
    // The screen may have outgrown the cover.
    if (services_.cover && cycle_.session().isLocked()) raiseCover();
    maintainLockPresentation(true);
}

void LockerController::windowsRebuilt() {
    if (!cycle_.session().lockoutRunning()) {
        applyInputEnabled(true);
        return;
    }
    applyInputEnabled(false);
    setStatus(lock_texts::lockoutCountdown(cycle_.session().lockoutRemaining()), LockStatusTone::error);
}

// ---- input guard ------------------------------------------------------------

void LockerController::configureInitialInputState(const LockTrigger& trigger) {
    gate_.cancel();
    if (!trigger.hotKey) {
        setInputEnabled(true);
        return;
    }
    cycle_.session().setInputHeld(true);
    applyInputEnabled(false);
    gate_.hold(static_cast<int>(trigger.hotKey->keyCode), static_cast<std::uint32_t>(trigger.hotKey->modifiers));
}

void LockerController::hotKeyGateReleased() {
    // The hot key's own grab ended with its keys: the keyboard is taken whole
    // now, not at the guard's next round, which would leave it open to
    // another program's grab until then.
    if (guardInstalled_) services_.guard->reassert();
    resetCredentialInput();
    setInputEnabled(true);
    maintainLockPresentation(true);
}

void LockerController::observeInput(const InputGuard::ObservedInput& input) {
    if (!cycle_.session().isLocked()) return;
    caretRest_.activity();
    gate_.observe(input);
    if (!cycle_.session().isLocked()) return;
    // Every input re-asserts the lock: a click also brings the focus back, typing never moves it.
    using Kind = InputGuard::ObservedInput::Kind;
    switch (input.kind) {
        case Kind::scroll: checkPresentation(); break;
        case Kind::pointerDown: maintainLockPresentation(true); break;
        case Kind::keyDown:
        case Kind::keyUp:
        case Kind::flagsChanged: maintainLockPresentation(false); break;
    }
}

void LockerController::installGuard() {
    InputGuard& guard = *services_.guard;
    guard.setKeyDownFilter([](int keyCode, std::uint32_t flags) {
        return LockKeyFilter::shouldBlock(keyCode, keycodes::lockModifiers(flags));
    });
    QPointer<LockerController> self(this);
    guard.setObserver([self](const InputGuard::ObservedInput& input) {
        if (self) self->observeInput(input);
    });
    const auto window = coverage_.inputWindow();
    guardInstalled_ = true;
    guardFailed_ = false;
    switch (guard.start(window)) {
        case InputGuard::StartResult::held:
            log("event tap installed");
            return;
        case InputGuard::StartResult::unprotectedSession:
            log("event tap create failed: the session is not X11, a grab covers only X clients");
            break;
        case InputGuard::StartResult::grabFailed:
            log("event tap create failed: another program holds the keyboard or pointer");
            keysGoElsewhere_ = true;
            applyInputEnabled(false);
            break;
        case InputGuard::StartResult::noDisplay:
            log("event tap create failed: no X display");
            break;
    }
    guardFailed_ = true;
    setStatus(lock_texts::inputProtectionFailed, LockStatusTone::error);
}

void LockerController::uninstallGuard() {
    if (guardInstalled_) services_.guard->stop();
    guardInstalled_ = false;
    guardFailed_ = false;
    keysGoElsewhere_ = false;
    services_.guard->setObserver({});
    log("event tap uninstalled");
}

void LockerController::maintainLockPresentation(bool refocusInput) {
    if (!cycle_.session().isLocked()) return;
    // Shown and on top first: the server refuses a grab on a hidden window.
    const bool guarded = coverage_.keepCovering();
    InputGuard& guard = *services_.guard;
    // A grab that failed at the lock and is taken now is logged as that, below.
    if (guardInstalled_ && !guard.isHeld() && guard.reassert() && !guardFailed_)
        log("event tap re-enabled after system disable");
    withdrawProtectionWarningIfHeld();
    if (prompt_.inProgress()) return;
    if (!guarded) coverage_.raiseWindows();
    if (refocusInput) coverage_.focusActiveInput();
}

void LockerController::withdrawProtectionWarningIfHeld() {
    if (!guardFailed_ || !services_.guard->isHeld()) return;
    // Protection came late (the keyboard was held elsewhere at the lock): the warning no longer holds.
    guardFailed_ = false;
    log("input protection taken back: every key and click goes to the lock again");
    if (cycle_.session().lastStatus().text == lock_texts::inputProtectionFailed) setStatus("", LockStatusTone::info);
    if (keysGoElsewhere_) {
        keysGoElsewhere_ = false;
        applyInputEnabled(true);
    }
}

void LockerController::checkPresentation() {
    withdrawProtectionWarningIfHeld();
    const bool held = services_.guard->isHeld();
    // Windows covered, hidden or shrunk by another program are a lost option too;
    // the window guard answers at once, this check catches what it might miss.
    const bool covering = coverage_.windowsIntact();
    const auto reason = LockPresentationPolicy::reassertReason(
        cycle_.session().isLocked(), QGuiApplication::applicationState() == Qt::ApplicationActive || held,
        held && covering ? kRequiredOptions : 0, kRequiredOptions);
    if (!reason) {
        lastReassertReason_.reset();
        pacePresentationChecks(held && covering && !guardFailed_);
        return;
    }
    reassertLock(*reason, {});
}

void LockerController::pacePresentationChecks(bool whole) {
    if (!cycle_.session().isLocked()) return;
    const auto interval = whole ? kWholeCheckInterval : kAmissCheckInterval;
    if (presentationTimer_ && interval == presentationInterval_) return;
    presentationInterval_ = interval;
    presentationTimer_ = timers_.start(interval, true, [this] { checkPresentation(); });
}

void LockerController::windowsRepaired(const LockWindowGuard::Repair& repair) {
    // A grab ends without notice when its window is hidden; take it again on the shown one.
    if (guardInstalled_ && (repair.remapped || !repair.destroyed.empty())) services_.guard->reassert();
    // What a window moved out of a lock window leaves behind is only the
    // server's fill until the lock is drawn there again.
    if (repair.evicted) coverage_.repaintWindows();
    for (const auto& stopped : repair.stopped) {
        std::ostringstream window;
        window << "0x" << std::hex << stopped.window;
        log("lock: cut off another program that covered the lock " + std::to_string(stopped.coverings) +
            " times within a second (its window " + window.str() + ")");
    }
    const char* detail = !repair.destroyed.empty() ? "window destroyed by another program"
                         : repair.remapped         ? "window hidden by another program"
                         : repair.reframed         ? "window moved or resized by another program"
                         : repair.evicted          ? "another program's window inside a lock window"
                                                   : "another program's window above";
    reassertLock(LockReassertReason::presentationOptionsDropped, detail);
}

void LockerController::reassertLock(LockReassertReason reason, const std::string& detail) {
    // A persisting reason is logged once, until the lock is found intact again.
    if (!lastReassertReason_ || reason != *lastReassertReason_) {
        log("lock re-assert: " + std::string(rawValue(reason)) + (detail.empty() ? "" : " (" + detail + ")"));
    }
    lastReassertReason_ = reason;
    maintainLockPresentation(true);
    // Looked at again soon, until it is found whole.
    pacePresentationChecks(false);
}

// ---- fingerprint ------------------------------------------------------------

void LockerController::touchIDTapped() { prompt_.attempt(); }

}  // namespace tarnwick
