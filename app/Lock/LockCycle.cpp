#include "Lock/LockCycle.h"

#include <QPointer>
#include <chrono>
#include <string_view>

namespace tarnwick {

LockCycle::LockCycle(Check check, LockTimers& timers, Host& host)
    : check_(std::move(check)), timers_(timers), host_(host) {
    pool_.setMaxThreadCount(1);
}

LockCycle::~LockCycle() {
    // A running check finishes before what it reports to goes away.
    pool_.waitForDone();
}

void LockCycle::begin() {
    session_.begin();
    lockoutClock_.reset();
}

void LockCycle::end() {
    session_.end();
    ++generation_;  // a check still running reports to nobody
    lockoutClock_.reset();
}

bool LockCycle::check(crypto::SecretBytes credential) {
    if (!session_.beginCheck({reinterpret_cast<const char*>(credential.data()), credential.size()})) return false;
    const unsigned generation = ++generation_;
    QPointer<LockCycle> self(this);
    auto secret = std::make_shared<crypto::SecretBytes>(std::move(credential));
    pool_.start([self, check = check_, secret, generation] {
        // An error escaping a pool thread would end the process and uncover
        // the screens; a check that could not be made is a failed one.
        CredentialMatch match = CredentialMatch::none;
        try {
            if (check) match = check(*secret);
        } catch (...) {
            match = CredentialMatch::none;
        }
        *secret = crypto::SecretBytes();  // wiped now, not whenever the pool frees the task
        // The cycle waits for this task before it is destroyed, so it is alive here.
        QMetaObject::invokeMethod(
            self.data(),
            [self, generation, match] {
                if (self) self->finish(generation, match);
            },
            Qt::QueuedConnection);
    });
    return true;
}

void LockCycle::finish(unsigned generation, CredentialMatch match) {
    if (generation != generation_) return;
    const auto outcome = session_.finishCheck(match);
    if (outcome.kind == LockSession::CheckOutcome::Kind::ignored) return;
    if (outcome.kind == LockSession::CheckOutcome::Kind::lockout) {
        lockoutClock_ = timers_.start(std::chrono::seconds(1), true, [this] { tickLockout(); });
    }
    host_.checkFinished(outcome);
}

void LockCycle::tickLockout() {
    const bool ended = session_.tickLockout();
    if (ended) lockoutClock_.reset();
    host_.lockoutTicked(ended);
}

}  // namespace tarnwick
