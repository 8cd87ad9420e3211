#include "Power/SleepHelperClient.h"

#include "Logging/AppLog.h"

namespace tarnwick {

SleepHelperClient::SleepHelperClient(SleepHelperLink& link, Timing timing) : link_(link), timing_(timing) {
    renew_.setInterval(timing_.renew);
    QObject::connect(&renew_, &QTimer::timeout, &renew_, [this] {
        if (wanted_) send(true);
    });
    std::weak_ptr<SleepHelperClient*> weak = self_;
    link_.onLost = [weak] {
        if (auto self = weak.lock()) (*self)->connectionLost();
    };
    link_.onRefused = [weak] {
        if (auto self = weak.lock()) (*self)->refused();
    };
}

void SleepHelperClient::refresh() {
    query(false);
}

void SleepHelperClient::query(bool install) {
    std::weak_ptr<SleepHelperClient*> weak = self_;
    link_.queryUnitState([weak, install](SleepHelperLink::UnitState unit) {
        if (auto self = weak.lock()) (*self)->unitStateKnown(unit, install);
    });
}

void SleepHelperClient::unitStateKnown(SleepHelperLink::UnitState unit, bool install) {
    const State old = state_;
    switch (unit) {
        case SleepHelperLink::UnitState::running:
            state_ = {State::Kind::ready, {}};
            break;
        case SleepHelperLink::UnitState::installedNotRunning:
            state_ = {State::Kind::needsApproval, {}};
            break;
        case SleepHelperLink::UnitState::notInstalled:
            state_ = {State::Kind::notInstalled, {}};
            break;
    }
    if (!stateLogged_) {
        // Says at launch whether lid-closed mode can work at all.
        stateLogged_ = true;
        AppLog::write(isReady()                                   ? "keep awake: sleep helper running"
                      : state_.kind == State::Kind::needsApproval ? "keep awake: sleep helper installed but not running"
                                                                  : "keep awake: sleep helper not installed");
    }
    if (install) {
        if (state_.kind == State::Kind::notInstalled) {
            state_ = {State::Kind::failed, "The sleep helper is not installed. Run make install-helper as root."};
        } else if (state_.kind == State::Kind::needsApproval) {
            state_ = {State::Kind::failed,
                      "The sleep helper is installed but not running. Start tarnwick-sleep-helper.service as root."};
        }
    }
    // Its answer tells us whether sleep is held off right now.
    if (isReady() && old.kind != State::Kind::ready) send(false);
    if (!isReady() && sleepDisabled_) {
        forgetSleepDisabled();
        return;
    }
    if (state_ != old && onChange) onChange();
}

void SleepHelperClient::install() {
    query(true);
}

void SleepHelperClient::refused() {
    AppLog::write("sleep helper: refused this app; its log says why");
    const State old = state_;
    // Not ready any more: nothing is sent until the next refresh tries again.
    state_ = {State::Kind::failed,
              "The sleep helper refused this copy of Tarnwick. Check /etc/tarnwick/sleep-helper.json."};
    if (sleepDisabled_) {
        forgetSleepDisabled();
        return;
    }
    if (state_ != old && onChange) onChange();
}

void SleepHelperClient::setSleepDisabled(bool disabled) {
    if (wanted_ == disabled && sleepDisabled_ == disabled) return;
    wanted_ = disabled;
    renew_.stop();
    if (disabled) renew_.start();
    send(disabled);
}

void SleepHelperClient::send(bool disabled) {
    std::weak_ptr<SleepHelperClient*> weak = self_;
    if (isReady() && link_.send(disabled, kLeaseSeconds, [weak](bool answer) {
            if (auto self = weak.lock()) (*self)->received(answer);
        }))
        return;
    if (sleepDisabled_) forgetSleepDisabled();
}

void SleepHelperClient::received(bool disabled) {
    if (disabled == sleepDisabled_) return;
    sleepDisabled_ = disabled;
    AppLog::write(std::string("sleep helper: sleep disabled = ") + (disabled ? "true" : "false"));
    if (onChange) onChange();
}

void SleepHelperClient::forgetSleepDisabled() {
    sleepDisabled_ = false;
    if (onChange) onChange();
}

void SleepHelperClient::connectionLost() {
    if (sleepDisabled_) forgetSleepDisabled();
    if (!wanted_) return;
    std::weak_ptr<SleepHelperClient*> weak = self_;
    QTimer::singleShot(timing_.resend, &renew_, [weak] {
        if (auto self = weak.lock(); self && (*self)->wanted_) (*self)->send(true);
    });
}

void SleepHelperClient::restoreBeforeQuit() {
    renew_.stop();
    wanted_ = false;
    if (!sleepDisabled_) return;
    if (isReady() && !link_.sendAndWait(false, 0, timing_.quitWait)) {
        AppLog::write("sleep helper: no answer within 1 s at quit; the helper restores sleep on disconnect");
    }
    sleepDisabled_ = false;
}

}  // namespace tarnwick
