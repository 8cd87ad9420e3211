#include "Lock/LockerController.h"

#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QScreen>
#include <QWindow>
#include <algorithm>
#include <span>
#include <string_view>

#include "KeyCodes.h"
#include "LockKeyFilter.h"
#include "LockPresentationPolicy.h"
#include "UnlockDisplayPolicy.h"
#include "Views/PINInputView.h"

namespace tarnwick {
namespace {

// The guard's grab stands for the presentation options of a system that has
// them: held means every required option is in force.
constexpr LockPresentationPolicy::PresentationOptions kRequiredOptions = 0x1EA;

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

std::string_view textOf(const crypto::SecretBytes& credential) {
    return {reinterpret_cast<const char*>(credential.data()), credential.size()};
}

bool isTriggerKey(const QKeyEvent* event, int keyCode) {
    switch (keyCode) {
        case keycodes::code(keycodes::Key::tab):
            return event->key() == Qt::Key_Tab;
        case keycodes::code(keycodes::Key::escape):
            return event->key() == Qt::Key_Escape;
        case keycodes::code(keycodes::Key::space):
            return event->key() == Qt::Key_Space;
        default: return event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    }
}

}  // namespace

LockerController::LockerController(LockerServices services, std::function<void(bool)> onUnlock)
    : services_(std::move(services)), onUnlock_(std::move(onUnlock)) {
    checkPool_.setMaxThreadCount(1);
}

LockerController::~LockerController() {
    // A check still running finishes before the controller it reports to goes away.
    checkPool_.waitForDone();
    if (keyMonitorInstalled_ && qApp) qApp->removeEventFilter(this);
    if (guardInstalled_) services_.guard->stop();
}

void LockerController::log(const std::string& line) const {
    if (services_.log) services_.log(line);
}

// ---- status and inputs ----------------------------------------------------

void LockerController::setStatus(const std::string& text, LockStatusTone tone) {
    session_.setStatus({text, tone});
    showLastStatus();
}

void LockerController::showLastStatus() {
    if (!activePanel_) return;
    const auto& status = session_.lastStatus();
    activePanel_->status()->show(QString::fromStdString(status.text), status.tone);
}

void LockerController::resetCredentialInput() {
    for (auto& panel : panels_) panel->clearInput();
}

void LockerController::applyInputEnabled(bool focus) {
    // While no grab of ours holds, whatever is typed goes to another program:
    // the field must not look as if it were taking the password.
    const bool enabled = session_.inputEnabled() && !keysGoElsewhere_;
    for (auto& panel : panels_) panel->setInputsEnabled(enabled);
    if (enabled && focus) focusActiveInput();
}

void LockerController::setInputEnabled(bool enabled) {
    session_.setInputHeld(!enabled);
    applyInputEnabled(true);
}

// ---- lock and unlock --------------------------------------------------------

void LockerController::lock(const LockTrigger& trigger) {
    if (session_.isLocked()) return;
    observeDisplays(true);
    session_.begin();
    buildFreshPanels();
    stopTimer(lockoutTimer_);
    resetCredentialInput();
    setStatus("", LockStatusTone::info);
    configureInitialInputState(trigger);
    installGuard();
    startWindowGuard();
    for (auto& panel : panels_) panel->updateClock();
    clockTimer_ = startTimer(1000, true, [this] {
        for (auto& panel : panels_) panel->updateClock();
    });
    maintainLockPresentation(true);
    lastReassertReason_.reset();
    presentationTimer_ = startTimer(250, true, [this] { checkPresentation(); });
    if (!keyMonitorInstalled_) {
        qApp->installEventFilter(this);
        keyMonitorInstalled_ = true;
    }
    const auto options = services_.options();
    if (!(touchIDUsable() && options.touchIDPromptOnLock)) showIdleHint();
    scheduleAutomaticTouchIDPrompt();
}

bool LockerController::requestUnlock(const UnlockVerification& verification) {
    if (!session_.isLocked()) return false;
    if (!session_.mayUnlockFromPhone()) {
        log("requestUnlock refused during lockout: " + describe(verification));
        return false;
    }
    log("requestUnlock: " + describe(verification));
    unlock(false);
    return true;
}

void LockerController::unlock(bool recoveryUsed) {
    if (!session_.isLocked()) return;
    log(std::string("unlock begin recoveryUsed=") + (recoveryUsed ? "true" : "false"));
    session_.end();
    ++biometricGeneration_;
    ++checkGeneration_;  // a check still running reports to nobody
    if (keyMonitorInstalled_) {
        qApp->removeEventFilter(this);
        keyMonitorInstalled_ = false;
    }
    touchIDKeyArmed_ = false;
    stopTimer(biometricPromptTimer_);
    if (biometricInProgress_ && services_.biometrics) services_.biometrics->cancel();
    biometricInProgress_ = false;
    observeDisplays(false);
    stopTimer(lockoutTimer_);
    stopTimer(gateTimer_);
    stopTimer(gatePollTimer_);
    gate_.reset();
    stopTimer(clockTimer_);
    stopTimer(presentationTimer_);
    uninstallGuard();
    stopWindowGuard();
    resetCredentialInput();
    for (auto& panel : panels_) panel->window()->hide();
    if (onUnlock_) onUnlock_(recoveryUsed);
    log("unlock end");
}

// ---- credentials ------------------------------------------------------------

void LockerController::submitCredential() {
    if (activePanel_ && activePanel_->passwordField()) {
        verifyCredential(credentialFrom(activePanel_->passwordField()->text()));
    }
}

void LockerController::submitRecoveryField() {
    if (activePanel_ && activePanel_->recoveryField()) {
        verifyCredential(credentialFrom(activePanel_->recoveryField()->text()));
    }
}

void LockerController::verifyCredential(crypto::SecretBytes credential) {
    if (!session_.beginCheck(textOf(credential))) return;
    // Inputs stay off while the check runs, so a second guess cannot start beside it.
    applyInputEnabled(false);
    const unsigned generation = ++checkGeneration_;
    QPointer<LockerController> self(this);
    auto verify = services_.verifyCredential;
    auto secret = std::make_shared<crypto::SecretBytes>(std::move(credential));
    checkPool_.start([self, verify, secret, generation] {
        // An error escaping a pool thread would end the process and uncover
        // the screens; a check that could not be made is a failed one.
        CredentialMatch match = CredentialMatch::none;
        try {
            if (verify) match = verify(*secret);
        } catch (...) {
            match = CredentialMatch::none;
        }
        *secret = crypto::SecretBytes();  // wiped now, not whenever the pool frees the task
        // The controller waits for this task before it is destroyed, so it is alive here.
        QMetaObject::invokeMethod(
            self.data(),
            [self, generation, match] {
                if (self) self->finishCheck(generation, match);
            },
            Qt::QueuedConnection);
    });
}

void LockerController::finishCheck(unsigned generation, CredentialMatch match) {
    if (generation != checkGeneration_) return;
    const auto outcome = session_.finishCheck(match);
    using Kind = LockSession::CheckOutcome::Kind;
    switch (outcome.kind) {
        case Kind::ignored: return;
        case Kind::unlock: unlock(outcome.recoveryUsed); return;
        case Kind::incorrect:
        case Kind::lockout: {
            resetCredentialInput();
            const auto options = services_.options();
            if (options.capturePhotoOnFailure && services_.captureFailedAttempt) {
                services_.captureFailedAttempt(outcome.attempt, options.maxFailedAttemptPhotos);
            }
            if (outcome.kind == Kind::lockout) {
                beginLockout(outcome.lockoutSeconds);
            } else {
                showLastStatus();
                applyInputEnabled(true);
            }
            return;
        }
    }
}

void LockerController::beginLockout(int seconds) {
    applyInputEnabled(false);
    setStatus(lock_texts::lockoutCountdown(seconds), LockStatusTone::error);
    lockoutTimer_ = startTimer(1000, true, [this] { tickLockout(); });
}

void LockerController::tickLockout() {
    const bool ended = session_.tickLockout();
    showLastStatus();
    if (!ended) return;
    stopTimer(lockoutTimer_);
    applyInputEnabled(true);
    showIdleHint();
}

void LockerController::toggleRecoveryEntry() {
    if (!activePanel_ || !activePanel_->recoveryField() || !activePanel_->recoveryContainer() ||
        !activePanel_->pinInput()) {
        return;
    }
    const bool showRecovery = activePanel_->recoveryContainer()->isHidden();
    activePanel_->recoveryContainer()->setVisible(showRecovery);
    activePanel_->pinInput()->setVisible(!showRecovery);
    if (showRecovery) {
        setStatus(lock_texts::enterRecovery, LockStatusTone::info);
        activePanel_->recoveryField()->clear();
        activePanel_->recoveryField()->setFocus();
    } else {
        setStatus("", LockStatusTone::info);
        activePanel_->pinInput()->setFocus();
    }
}

bool LockerController::isCredentialInputEmpty() const {
    if (!activePanel_) return true;
    if (activePanel_->showsRecovery()) {
        return !activePanel_->recoveryField() || activePanel_->recoveryField()->text().isEmpty();
    }
    if (activePanel_->pinInput()) return activePanel_->pinInput()->digits().empty();
    if (activePanel_->passwordField()) return activePanel_->passwordField()->text().isEmpty();
    return true;
}

// ---- timers -----------------------------------------------------------------

std::unique_ptr<QTimer> LockerController::startTimer(int ms, bool repeating, std::function<void()> tick) {
    auto timer = std::make_unique<QTimer>();
    timer->setInterval(ms);
    timer->setSingleShot(!repeating);
    // The timer belongs to the controller and dies with it; the context object
    // makes Qt drop a tick whose receiver is gone.
    connect(timer.get(), &QTimer::timeout, this, std::move(tick));
    timer->start();
    return timer;
}

void LockerController::stopTimer(std::unique_ptr<QTimer>& timer) {
    if (!timer) return;
    timer->stop();
    // A timer may be stopped from its own tick; let Qt finish the emission first.
    timer.release()->deleteLater();
}

// ---- windows ----------------------------------------------------------------

std::optional<DisplayId> LockerController::displayIdOf(QScreen* screen) {
    // Screens are told apart by their output name; each name keeps the number
    // it first got for the life of the process.
    if (!screen || screen->name().isEmpty()) return std::nullopt;
    auto [it, inserted] = displayIds_.try_emplace(screen->name(), nextDisplayId_);
    if (inserted) ++nextDisplayId_;
    return it->second;
}

std::unique_ptr<LockScreenPanel> LockerController::makePanel(QScreen* screen) {
    const auto options = services_.options();
    LockPanelInputs inputs;
    inputs.screenHeight = screen->geometry().height();
    inputs.style = options.unlockStyle;
    inputs.touchIDAvailable = touchIDUsable();
    inputs.pinLength = options.pinLength;
    inputs.title = options.displayTitle;
    LockPanelContent content;
    content.layout = LockPanelLayout::make(inputs);
    content.appearance = options.appearance();
    content.glass = options.liquidGlassInputs;
    content.touchIDAvailable = inputs.touchIDAvailable;
    QPointer<LockerController> self(this);
    content.onSubmitPassword = [self] {
        if (self) self->submitCredential();
    };
    content.onSubmitRecovery = [self] {
        if (self) self->submitRecoveryField();
    };
    content.onToggleRecovery = [self] {
        if (self) self->toggleRecoveryEntry();
    };
    content.onTouchID = [self] {
        if (self) self->touchIDTapped();
    };
    content.onPinComplete = [self](const std::string& pin) {
        const auto digits = std::span(reinterpret_cast<const std::uint8_t*>(pin.data()), pin.size());
        if (self) self->verifyCredential(crypto::SecretBytes(digits));
    };
    content.installBackground = services_.installBackground;
    auto panel = std::make_unique<LockScreenPanel>(screen, displayIdOf(screen), content);
    panel->setInputsEnabled(session_.inputEnabled());
    LockScreenPanel* raw = panel.get();
    panel->window()->setOnPointerDown([self, raw] {
        if (!self || !self->isLocked()) return;
        const bool known = std::any_of(self->panels_.begin(), self->panels_.end(),
                                       [raw](const auto& p) { return p.get() == raw; });
        if (known) self->activatePanel(raw, nullptr);
    });
    panel->window()->show();
    panel->window()->raise();
    return panel;
}

void LockerController::buildPanels(std::optional<DisplayId> preferring, LockScreenPanel* carryingFrom) {
    for (QScreen* screen : screens()) {
        if (!screen->geometry().isEmpty()) panels_.push_back(makePanel(screen));
    }
    LockScreenPanel* target = nullptr;
    if (preferring) {
        for (auto& panel : panels_) {
            if (panel->displayId() == preferring) {
                target = panel.get();
                break;
            }
        }
    }
    if (!target) target = preferredPanel();
    if (!target) {
        log("lock: no displays to host the passcode input");
        return;
    }
    activatePanel(target, carryingFrom);
}

void LockerController::buildFreshPanels() {
    auto old = std::move(panels_);
    panels_.clear();
    activePanel_ = nullptr;
    buildPanels(std::nullopt, nullptr);
    // New windows are up before the old ones go, so no display is ever bare.
    for (auto& panel : old) panel->window()->hide();
}

void LockerController::rebuildWindows() {
    auto old = std::move(panels_);
    LockScreenPanel* oldActive = activePanel_;
    panels_.clear();
    activePanel_ = nullptr;
    buildPanels(oldActive ? oldActive->displayId() : std::nullopt, oldActive);
    for (auto& panel : old) panel->window()->hide();
}

LockScreenPanel* LockerController::preferredPanel() const {
    if (panels_.empty()) return nullptr;
    std::vector<UnlockDisplayCandidate<std::size_t>> candidates;
    for (std::size_t i = 0; i < panels_.size(); ++i) {
        candidates.push_back({i, panels_[i]->displayName().toStdString()});
    }
    const auto panelFor = [this](QScreen* screen) -> std::optional<std::size_t> {
        if (!screen || screen->name().isEmpty()) return std::nullopt;
        for (std::size_t i = 0; i < panels_.size(); ++i) {
            if (panels_[i]->displayName() == screen->name() && panels_[i]->displayId()) return i;
        }
        return std::nullopt;
    };
    const auto options = services_.options();
    std::optional<std::string_view> preferredName;
    if (options.unlockDisplayName && !options.unlockDisplayName->empty()) preferredName = *options.unlockDisplayName;
    const auto chosen = UnlockDisplayPolicy::choose(candidates, preferredName,
                                                    panelFor(QGuiApplication::screenAt(QCursor::pos())),
                                                    panelFor(QGuiApplication::primaryScreen()));
    return chosen ? panels_[*chosen].get() : nullptr;
}

void LockerController::activatePanel(LockScreenPanel* panel, LockScreenPanel* source) {
    if (!panel || panel == activePanel_) return;
    if (!source) source = activePanel_;
    if (source) {
        panel->adoptInput(*source);
        source->setActive(false);
        source->clearInput();
    }
    activePanel_ = panel;
    panel->setInputsEnabled(session_.inputEnabled() && !keysGoElsewhere_);
    panel->setActive(true);
    showLastStatus();
    if (guardInstalled_) services_.guard->setInputWindow(panel->window()->winId());
    if (biometricInProgress_) return;
    panel->window()->raise();
    panel->window()->activateWindow();
    focusActiveInput();
}

void LockerController::focusActiveInput() {
    if (!activePanel_) return;
    LockWindow* window = activePanel_->window();
    if (!window->isActiveWindow()) {
        window->raise();
        window->activateWindow();
    }
    QWidget* target = nullptr;
    if (activePanel_->pinInput() && !activePanel_->pinInput()->isHidden()) {
        target = activePanel_->pinInput();
    } else if (activePanel_->showsRecovery()) {
        target = activePanel_->recoveryField();
    } else {
        target = activePanel_->passwordField();
    }
    if (target && target->isEnabled() && window->focusWidget() != target) target->setFocus(Qt::OtherFocusReason);
}

void LockerController::observeDisplays(bool observe) {
    if (observe == observesDisplayChanges_) return;
    observesDisplayChanges_ = observe;
    for (auto& connection : displayConnections_) disconnect(connection);
    displayConnections_.clear();
    reconcileDeferred_ = false;
    reconcileRetryMs_ = 50;
    stopTimer(reconcileRetryTimer_);
    if (!observe) return;
    auto* app = qGuiApp;
    const auto watchScreen = [this](QScreen* screen) {
        displayConnections_.push_back(
            connect(screen, &QScreen::geometryChanged, this, [this] { scheduleReconcile(); }));
    };
    for (QScreen* screen : QGuiApplication::screens()) watchScreen(screen);
    displayConnections_.push_back(connect(app, &QGuiApplication::screenAdded, this, [this, watchScreen](QScreen* s) {
        watchScreen(s);
        scheduleReconcile();
    }));
    displayConnections_.push_back(
        connect(app, &QGuiApplication::screenRemoved, this, [this](QScreen*) { scheduleReconcile(); }));
    displayConnections_.push_back(
        connect(app, &QGuiApplication::primaryScreenChanged, this, [this](QScreen*) { scheduleReconcile(); }));
}

QList<QScreen*> LockerController::screens() const {
    return services_.screens ? services_.screens() : QGuiApplication::screens();
}

void LockerController::scheduleReconcile() {
    // Qt reports one change as several signals, some while it is still
    // updating its screen list; act once, after it has settled.
    if (reconcileScheduled_) return;
    reconcileScheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        reconcileScheduled_ = false;
        reconcileDisplayWindows();
    });
}

void LockerController::reconcileDisplayWindows() {
    if (!observesDisplayChanges_) return;
    std::vector<QScreen*> screens;
    for (QScreen* screen : this->screens()) {
        if (!screen->geometry().isEmpty()) screens.push_back(screen);
    }
    if (screens.empty()) {
        if (!reconcileDeferred_) log("display reconciliation deferred: no screens");
        reconcileDeferred_ = true;
        // Backs off to a few seconds: a closed lid can last all night.
        reconcileRetryTimer_ = startTimer(reconcileRetryMs_, false, [this] { reconcileDisplayWindows(); });
        reconcileRetryMs_ = std::min(reconcileRetryMs_ * 2, 3200);
        return;
    }
    if (reconcileDeferred_) log("display reconciliation resumed: screens are back");
    reconcileDeferred_ = false;
    reconcileRetryMs_ = 50;

    std::map<DisplayId, QScreen*> byId;
    bool invalid = false;
    for (QScreen* screen : screens) {
        const auto id = displayIdOf(screen);
        if (!id || !byId.emplace(*id, screen).second) invalid = true;
    }
    DisplayIdSet existing;
    for (auto& panel : panels_) {
        if (!panel->displayId() || !existing.insert(*panel->displayId()).second) invalid = true;
    }
    bool rebuild = false;
    if (invalid) {
        log("display reconciliation fallback: invalid display identifiers");
        rebuild = true;
    } else {
        DisplayIdSet current;
        for (auto& [id, screen] : byId) current.insert(id);
        const auto delta = DisplayTopology::delta(existing, current);
        for (DisplayId id : delta.added) {
            panels_.push_back(makePanel(byId[id]));
            log("covered newly connected display: " + std::to_string(id));
        }
        if (!activePanel_) {
            if (auto* first = preferredPanel()) {
                log("first display connected while locked; placing the passcode input");
                activatePanel(first, nullptr);
            }
        }
        bool classChanged = false;
        for (auto& panel : panels_) {
            if (!panel->displayId() || !delta.retained.count(*panel->displayId())) continue;
            QScreen* screen = byId[*panel->displayId()];
            panel->window()->coverScreen(screen);
            if (panel->window()->builtCompact() != isCompactScreen(screen->geometry().height())) classChanged = true;
        }
        if (classChanged) {
            log("display resolution class changed; rebuilding lock windows");
            rebuild = true;
        } else {
            std::unique_ptr<LockScreenPanel> removedActive;
            for (auto it = panels_.begin(); it != panels_.end();) {
                if ((*it)->displayId() && delta.removed.count(*(*it)->displayId())) {
                    (*it)->window()->hide();
                    if (it->get() == activePanel_) removedActive = std::move(*it);
                    it = panels_.erase(it);
                } else {
                    ++it;
                }
            }
            if (removedActive) {
                activePanel_ = nullptr;
                if (auto* next = preferredPanel()) {
                    log("active display removed; moving the passcode input");
                    activatePanel(next, removedActive.get());
                }
            }
        }
    }
    if (rebuild) {
        rebuildWindows();
        restoreInputStateAfterRebuild();
    }
    maintainLockPresentation(true);
}

void LockerController::restoreInputStateAfterRebuild() {
    if (!session_.lockoutRunning()) {
        applyInputEnabled(true);
        return;
    }
    applyInputEnabled(false);
    setStatus(lock_texts::lockoutCountdown(session_.lockoutRemaining()), LockStatusTone::error);
}

// ---- input guard ------------------------------------------------------------

void LockerController::configureInitialInputState(const LockTrigger& trigger) {
    stopTimer(gateTimer_);
    stopTimer(gatePollTimer_);
    gate_.reset();
    if (!trigger.hotKey) {
        setInputEnabled(true);
        return;
    }
    const std::uint32_t mask = keycodes::kModifierMask;
    gate_ = HotKeyGate{static_cast<int>(trigger.hotKey->keyCode),
                       static_cast<std::uint32_t>(trigger.hotKey->modifiers) & mask};
    session_.setInputHeld(true);
    applyInputEnabled(false);
    evaluateGate();
    if (!gate_) return;
    gatePollTimer_ = startTimer(25, true, [this] { evaluateGate(); });
    gateTimer_ = startTimer(450, false, [this] { finishHotKeyInputGate(); });
}

void LockerController::evaluateGate() {
    if (!gate_) return;
    InputGuard& guard = *services_.guard;
    if (!guard.isKeyDown(gate_->keyCode)) gate_->keyReleased = true;
    if ((guard.heldModifierFlags() & gate_->requiredFlags) == 0) gate_->modifiersReleased = true;
    if (gate_->keyReleased && gate_->modifiersReleased) finishHotKeyInputGate();
}

void LockerController::finishHotKeyInputGate() {
    if (!gate_) return;
    gate_.reset();
    stopTimer(gateTimer_);
    stopTimer(gatePollTimer_);
    resetCredentialInput();
    setInputEnabled(true);
    maintainLockPresentation(true);
}

void LockerController::observeInput(const InputGuard::ObservedInput& input) {
    if (!session_.isLocked()) return;
    if (gate_) {
        if (input.kind == InputGuard::ObservedInput::Kind::keyUp && input.keyCode == gate_->keyCode) {
            gate_->keyReleased = true;
        }
        if ((input.modifierFlags & gate_->requiredFlags) == 0) gate_->modifiersReleased = true;
        evaluateGate();
    }
    if (!session_.isLocked()) return;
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
    const auto window = activePanel_ ? activePanel_->window()->winId() : (panels_.empty() ? 0 : panels_[0]->window()->winId());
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
    if (!session_.isLocked()) return;
    // Shown and on top first: the server refuses a grab on a hidden window.
    const bool guarded = keepWindowsCovering();
    InputGuard& guard = *services_.guard;
    if (guardInstalled_ && !guard.isHeld() && guard.reassert()) log("event tap re-enabled after system disable");
    withdrawProtectionWarningIfHeld();
    if (biometricInProgress_) return;
    if (!guarded) {
        for (auto& panel : panels_) {
            if (panel->window()->isVisible()) panel->window()->raise();
        }
    }
    if (refocusInput) focusActiveInput();
}

void LockerController::withdrawProtectionWarningIfHeld() {
    if (!guardFailed_ || !services_.guard->isHeld()) return;
    // Protection came late (the keyboard was held elsewhere at the lock): the warning no longer holds.
    guardFailed_ = false;
    if (session_.lastStatus().text == lock_texts::inputProtectionFailed) setStatus("", LockStatusTone::info);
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
    const bool covering = !services_.windowGuard || !session_.isLocked() || services_.windowGuard->isIntact();
    const auto reason = LockPresentationPolicy::reassertReason(
        session_.isLocked(), QGuiApplication::applicationState() == Qt::ApplicationActive || held,
        held && covering ? kRequiredOptions : 0, kRequiredOptions);
    if (!reason) {
        lastReassertReason_.reset();
        return;
    }
    reassertLock(*reason, {});
}

// ---- window guard -----------------------------------------------------------

void LockerController::reassertLock(LockReassertReason reason, const std::string& detail) {
    // A persisting reason is logged once, until the lock is found intact again.
    if (!lastReassertReason_ || reason != *lastReassertReason_) {
        log("lock re-assert: " + std::string(rawValue(reason)) + (detail.empty() ? "" : " (" + detail + ")"));
    }
    lastReassertReason_ = reason;
    maintainLockPresentation(true);
}

void LockerController::startWindowGuard() {
    if (!services_.windowGuard) return;
    QPointer<LockerController> self(this);
    services_.windowGuard->setListener([self](const LockWindowGuard::Repair& repair) {
        if (self) self->windowsRepaired(repair);
    });
}

void LockerController::stopWindowGuard() {
    // Before the windows are hidden, or the guard would show them again.
    if (!services_.windowGuard) return;
    services_.windowGuard->stop();
    services_.windowGuard->setListener({});
}

bool LockerController::keepWindowsCovering() {
    if (!services_.windowGuard) return false;
    std::vector<LockWindowGuard::KeptWindow> kept;
    for (auto& panel : panels_) {
        const QRect f = panel->window()->nativeFrame();
        kept.push_back({panel->window()->winId(), {f.x(), f.y(), f.width(), f.height()}});
    }
    if (!services_.windowGuard->keep(std::move(kept))) return false;
    services_.windowGuard->enforce();
    return true;
}

void LockerController::windowsRepaired(const LockWindowGuard::Repair& repair) {
    if (!session_.isLocked()) return;
    if (!repair.destroyed.empty()) {
        // Only a new window covers that display again; the rebuild keeps the
        // active display and carries what was typed.
        log("lock window destroyed by another program; rebuilding lock windows");
        rebuildWindows();
        restoreInputStateAfterRebuild();
    }
    // A grab ends without notice when its window is hidden; take it again on the shown one.
    if (guardInstalled_ && (repair.remapped || !repair.destroyed.empty())) services_.guard->reassert();
    const char* detail = !repair.destroyed.empty() ? "window destroyed by another program"
                         : repair.remapped         ? "window hidden by another program"
                         : repair.reframed         ? "window moved or resized by another program"
                                                   : "another program's window above";
    reassertLock(LockReassertReason::presentationOptionsDropped, detail);
}

// ---- Touch ID ---------------------------------------------------------------

bool LockerController::touchIDUsable() {
    return services_.biometrics && services_.options().useTouchID && services_.biometrics->isAvailable();
}

void LockerController::showIdleHint() {
    if (touchIDUsable()) {
        setStatus(lock_texts::touchIDIdleHint(services_.options().touchIDTriggerKeyName), LockStatusTone::info);
    }
}

void LockerController::touchIDTapped() { attemptBiometricUnlock(); }

void LockerController::attemptBiometricUnlock() {
    if (!session_.isLocked() || session_.lockoutRunning() || biometricInProgress_ || !touchIDUsable()) return;
    biometricInProgress_ = true;
    const unsigned generation = ++biometricGeneration_;
    QPointer<LockerController> self(this);
    services_.biometrics->evaluate("unlock Tarnwick", [self, generation](LockBiometrics::Outcome outcome) {
        if (!self || self->biometricGeneration_ != generation) return;
        self->biometricInProgress_ = false;
        if (!self->isLocked()) return;
        switch (outcome) {
            case LockBiometrics::Outcome::success: self->unlock(false); return;
            case LockBiometrics::Outcome::cancelled: self->showIdleHint(); break;
            case LockBiometrics::Outcome::lockedOut:
                self->setStatus(lock_texts::touchIDLockedOut, LockStatusTone::warning);
                break;
            case LockBiometrics::Outcome::failed: self->setStatus(lock_texts::touchIDFailed, LockStatusTone::error); break;
        }
        self->maintainLockPresentation(true);
    });
}

void LockerController::scheduleAutomaticTouchIDPrompt() {
    stopTimer(biometricPromptTimer_);
    if (!touchIDUsable() || !services_.options().touchIDPromptOnLock) return;
    biometricPromptTimer_ = startTimer(350, false, [this] {
        stopTimer(biometricPromptTimer_);
        attemptBiometricUnlock();
    });
}

bool LockerController::handleTriggerKey(QEvent* event) {
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->isAutoRepeat()) return touchIDKeyArmed_ && isTriggerKey(key, services_.options().touchIDTriggerKeyCode);
    const int triggerCode = services_.options().touchIDTriggerKeyCode;
    if (!isTriggerKey(key, triggerCode)) return false;
    if (event->type() == QEvent::KeyRelease) {
        if (!touchIDKeyArmed_) return false;
        touchIDKeyArmed_ = false;
        attemptBiometricUnlock();
        return true;
    }
    const auto modifiers = key->modifiers() & ~Qt::KeypadModifier;
    if (modifiers == Qt::NoModifier && session_.isLocked() && session_.inputEnabled() && !session_.lockoutRunning() &&
        !biometricInProgress_ && isCredentialInputEmpty() && touchIDUsable()) {
        touchIDKeyArmed_ = true;
        return true;
    }
    return false;
}

bool LockerController::eventFilter(QObject* watched, QEvent* event) {
    // Qt offers one key event to several objects on its way to the field;
    // only the one addressed to a window counts.
    if ((event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) && watched->isWindowType()) {
        return handleTriggerKey(event);
    }
    return false;
}

}  // namespace tarnwick
