#pragma once
// The application's side of the sleep helper: whether its system service is
// usable, and, while the keep-awake controller wants system sleep held off, a
// 90-second lease renewed every 30 seconds. The application never runs
// anything as root; installing the helper is `make install-helper`.
//
// GUI thread only, and nothing here waits on it but restoreBeforeQuit(): the
// unit's state and the helper's answers arrive later through the link. The
// link must outlive the client; answers that arrive after the client is gone
// are dropped.

#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "SleepHelperLink.h"

namespace tarnwick {

class SleepHelperClient {
public:
    struct State {
        enum class Kind { failed, unsupported, notInstalled, needsApproval, ready };
        Kind kind = Kind::notInstalled;
        std::string message;  // for failed
        bool operator==(const State&) const = default;
    };
    struct Timing {
        std::chrono::milliseconds renew{30'000};
        std::chrono::milliseconds resend{2'000};
        std::chrono::milliseconds quitWait{1'000};
    };
    static constexpr double kLeaseSeconds = 90;

    explicit SleepHelperClient(SleepHelperLink& link) : SleepHelperClient(link, Timing{}) {}
    SleepHelperClient(SleepHelperLink& link, Timing timing);
    SleepHelperClient(const SleepHelperClient&) = delete;
    SleepHelperClient& operator=(const SleepHelperClient&) = delete;

    const State& state() const { return state_; }
    bool isReady() const { return state_.kind == State::Kind::ready; }
    // The helper's last answer: system sleep is held off, as far as we know.
    bool sleepDisabled() const { return sleepDisabled_; }
    std::function<void()> onChange;

    // Asks for the service's state again; when it comes: running = ready,
    // installed but not running = needsApproval, otherwise notInstalled.
    void refresh();
    // The application cannot install a root service; once the state is
    // known, this says how (as a failed state).
    void install();
    void setSleepDisabled(bool disabled);
    // Gives the lease back, waiting at most the quit wait for the answer.
    void restoreBeforeQuit();

private:
    void query(bool install);
    void unitStateKnown(SleepHelperLink::UnitState unit, bool install);
    void refused();
    void send(bool disabled);
    void received(bool disabled);
    void connectionLost();
    void forgetSleepDisabled();

    SleepHelperLink& link_;
    Timing timing_;
    State state_;
    bool sleepDisabled_ = false;
    bool wanted_ = false;
    bool stateLogged_ = false;
    QTimer renew_;
    // Held weakly by the link's callbacks and timers: they do nothing once we are gone.
    std::shared_ptr<SleepHelperClient*> self_ = std::make_shared<SleepHelperClient*>(this);
};

}  // namespace tarnwick
