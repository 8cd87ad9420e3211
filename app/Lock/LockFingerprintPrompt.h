#pragma once
// The fingerprint on the lock screen: the prompt that may open on its own
// shortly after the lock, the button and keypad key that open it, the trigger
// key (pressed in an empty field, it opens the prompt when released), the idle
// hint that says so, and what each outcome shows. A failed or cancelled
// fingerprint is no failed attempt.
//
// Main thread only. A reply from the reader that arrives after a newer prompt
// or after the lock ended is ignored.

#include <QObject>
#include <functional>
#include <memory>
#include <string>

#include "Lock/LockScreenOptions.h"
#include "Lock/LockSession.h"
#include "Lock/LockStatus.h"
#include "Lock/LockTimers.h"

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

class LockFingerprintPrompt final : public QObject {
public:
    // What the prompt needs of the lock screen around it.
    class Host {
    public:
        virtual ~Host() = default;
        virtual bool credentialInputEmpty() const = 0;
        virtual void showStatus(const std::string& text, LockStatusTone tone) = 0;
        virtual void fingerprintMatched() = 0;
        // The prompt closed without a match: the lock screen takes the front and the focus back.
        virtual void promptClosed() = 0;
    };

    static constexpr std::chrono::milliseconds kAutomaticPromptDelay{350};

    // `biometrics` may be null (no reader); it and the session outlive the prompt.
    LockFingerprintPrompt(LockBiometrics* biometrics, std::function<LockScreenOptions()> options,
                          const LockSession& session, LockTimers& timers, Host& host);
    ~LockFingerprintPrompt() override;

    // Turned on in the settings and a reader is there.
    bool usable() const;
    bool inProgress() const { return inProgress_; }

    // A lock began: watches for the trigger key, shows the idle hint or opens the prompt shortly.
    void lockStarted();
    // The lock ended: closes an open prompt and stops watching the keys.
    void lockEnded();
    // Opens the prompt, unless one is open, the lock is in a lockout or the fingerprint is not usable.
    void attempt();
    // Says how to use the fingerprint, when it is usable.
    void showIdleHint();

private:
    void scheduleAutomaticPrompt();
    bool handleTriggerKey(QEvent* event);
    bool eventFilter(QObject* watched, QEvent* event) override;

    LockBiometrics* biometrics_;
    std::function<LockScreenOptions()> options_;
    const LockSession& session_;
    LockTimers& timers_;
    Host& host_;
    std::unique_ptr<LockTimer> automaticPrompt_;
    bool inProgress_ = false;
    unsigned generation_ = 0;
    bool keyArmed_ = false;
    bool keyMonitorInstalled_ = false;
};

}  // namespace tarnwick
