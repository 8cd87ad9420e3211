#include "Lock/LockFingerprintPrompt.h"

#include "KeyCodes.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPointer>

namespace tarnwick {
namespace {

bool isTriggerKey(const QKeyEvent* event, int keyCode) {
    switch (keyCode) {
        case keycodes::code(keycodes::Key::tab):
            return event->key() == Qt::Key_Tab;
        case keycodes::code(keycodes::Key::escape):
            return event->key() == Qt::Key_Escape;
        case keycodes::code(keycodes::Key::space):
            return event->key() == Qt::Key_Space;
        default:
            return event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    }
}

}  // namespace

LockFingerprintPrompt::LockFingerprintPrompt(LockBiometrics* biometrics, std::function<LockScreenOptions()> options,
                                             const LockSession& session, LockTimers& timers, Host& host)
    : biometrics_(biometrics), options_(std::move(options)), session_(session), timers_(timers), host_(host) {}

LockFingerprintPrompt::~LockFingerprintPrompt() {
    if (keyMonitorInstalled_ && qApp) qApp->removeEventFilter(this);
}

bool LockFingerprintPrompt::usable() const {
    return biometrics_ && options_().useTouchID && biometrics_->isAvailable();
}

void LockFingerprintPrompt::lockStarted() {
    if (!keyMonitorInstalled_) {
        qApp->installEventFilter(this);
        keyMonitorInstalled_ = true;
    }
    const auto options = options_();
    if (!(usable() && options.touchIDPromptOnLock)) showIdleHint();
    scheduleAutomaticPrompt();
}

void LockFingerprintPrompt::lockEnded() {
    ++generation_;
    if (keyMonitorInstalled_) {
        qApp->removeEventFilter(this);
        keyMonitorInstalled_ = false;
    }
    keyArmed_ = false;
    automaticPrompt_.reset();
    if (inProgress_ && biometrics_) biometrics_->cancel();
    inProgress_ = false;
}

void LockFingerprintPrompt::showIdleHint() {
    if (usable()) host_.showStatus(lock_texts::touchIDIdleHint(options_().touchIDTriggerKeyName), LockStatusTone::info);
}

void LockFingerprintPrompt::attempt() {
    if (!session_.isLocked() || session_.lockoutRunning() || inProgress_ || !usable()) return;
    inProgress_ = true;
    const unsigned generation = ++generation_;
    QPointer<LockFingerprintPrompt> self(this);
    biometrics_->evaluate("unlock Tarnwick", [self, generation](LockBiometrics::Outcome outcome) {
        if (!self || self->generation_ != generation) return;
        self->inProgress_ = false;
        if (!self->session_.isLocked()) return;
        switch (outcome) {
            case LockBiometrics::Outcome::success:
                self->host_.fingerprintMatched();
                return;
            case LockBiometrics::Outcome::cancelled:
                self->showIdleHint();
                break;
            case LockBiometrics::Outcome::lockedOut:
                self->host_.showStatus(lock_texts::touchIDLockedOut, LockStatusTone::warning);
                break;
            case LockBiometrics::Outcome::failed:
                self->host_.showStatus(lock_texts::touchIDFailed, LockStatusTone::error);
                break;
        }
        self->host_.promptClosed();
    });
}

void LockFingerprintPrompt::scheduleAutomaticPrompt() {
    automaticPrompt_.reset();
    if (!usable() || !options_().touchIDPromptOnLock) return;
    automaticPrompt_ = timers_.start(kAutomaticPromptDelay, false, [this] {
        automaticPrompt_.reset();
        attempt();
    });
}

bool LockFingerprintPrompt::handleTriggerKey(QEvent* event) {
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->isAutoRepeat()) return keyArmed_ && isTriggerKey(key, options_().touchIDTriggerKeyCode);
    const int triggerCode = options_().touchIDTriggerKeyCode;
    if (!isTriggerKey(key, triggerCode)) return false;
    if (event->type() == QEvent::KeyRelease) {
        if (!keyArmed_) return false;
        keyArmed_ = false;
        attempt();
        return true;
    }
    const auto modifiers = key->modifiers() & ~Qt::KeypadModifier;
    if (modifiers == Qt::NoModifier && session_.isLocked() && session_.inputEnabled() && !session_.lockoutRunning() &&
        !inProgress_ && host_.credentialInputEmpty() && usable()) {
        keyArmed_ = true;
        return true;
    }
    return false;
}

bool LockFingerprintPrompt::eventFilter(QObject* watched, QEvent* event) {
    // Qt offers one key event to several objects on its way to the field;
    // only the one addressed to a window counts.
    if ((event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) && watched->isWindowType()) {
        return handleTriggerKey(event);
    }
    return false;
}

}  // namespace tarnwick
