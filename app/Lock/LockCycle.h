#pragma once
// One lock, from its start to its unlock, as far as credentials go: the
// session's bookkeeping, the check of a submitted credential on a worker
// thread (one at a time, so a second guess cannot slip past the throttle), and
// the lockout's one-second clock. What the lock screen shows of it is its owner's.
//
// Main thread only, apart from the check itself. The result of a check begun
// before the lock ended is dropped; the cycle waits for a running check before
// it goes.

#include <QObject>
#include <QThreadPool>
#include <functional>
#include <memory>

#include "Auth/PasswordStore.h"
#include "Crypto/SecretBytes.h"
#include "Lock/LockSession.h"
#include "Lock/LockTimers.h"

namespace tarnwick {

class LockCycle final : public QObject {
public:
    // Checks one credential (its UTF-8 bytes) against the stored record, on a worker thread.
    using Check = std::function<CredentialMatch(const crypto::SecretBytes& credential)>;

    class Host {
    public:
        virtual ~Host() = default;
        // A check's outcome, on the main thread. A lockout's clock is already running.
        virtual void checkFinished(const LockSession::CheckOutcome& outcome) = 0;
        // A second of the lockout passed; `ended` when it is over.
        virtual void lockoutTicked(bool ended) = 0;
    };

    LockCycle(Check check, LockTimers& timers, Host& host);
    ~LockCycle() override;

    LockSession& session() { return session_; }
    const LockSession& session() const { return session_; }

    void begin();
    void end();
    // Starts checking the credential; false when the session takes none now
    // (empty, a check running, inputs off). The credential is wiped once checked.
    bool check(crypto::SecretBytes credential);

private:
    void finish(unsigned generation, CredentialMatch match);
    void tickLockout();

    Check check_;
    LockTimers& timers_;
    Host& host_;
    LockSession session_;
    unsigned generation_ = 0;
    std::unique_ptr<LockTimer> lockoutClock_;
    QThreadPool pool_;
};

}  // namespace tarnwick
