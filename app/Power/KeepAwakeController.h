#pragma once
// Keeps the machine awake on the user's terms: owns the keep-awake engine,
// feeds it the time and the machine's state, ticks it (every second while a
// countdown or the agents-done grace runs, else every 5 s, never without a
// session) and turns its events into effects: an idle-display-sleep
// inhibition while a session runs (asked for without waiting: a service that
// hangs must not hold up the GUI thread), system sleep held off through the sleep
// helper while lid-closed mode is on, notices for the panel, and a system
// sleep when the agents are done.
//
// GUI thread only. Everything handed to the constructor must outlive it.

#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Defaults.h"
#include "KeepAwake.h"
#include "KeepAwakeEngine.h"
#include "MenuBar/StatusProviders.h"
#include "PowerAssertions.h"
#include "PowerReadings.h"
#include "SystemSleep.h"
#include "UserIdleTime.h"

namespace tarnwick {

class SleepHelperClient;

// What the keep-awake controller reads of the machine besides its services
// (tests replace these).
struct KeepAwakeReadings {
    std::function<Date()> now = [] { return std::chrono::system_clock::now(); };
    std::function<std::optional<BatteryReading>()> battery = [] { return readBattery(); };
    std::function<StatusMetrics::Thermal()> thermal = [] { return readThermal(); };
    // How long a requested sleep waits for the helper to allow sleep again.
    std::chrono::milliseconds sleepDeadline{3000};
};

// Observers (the panel, the icon, the phone's status) are told after every
// change of mode, session or helper state.
class KeepAwakeController : public ChangeObservers {
public:
    using Readings = KeepAwakeReadings;

    KeepAwakeController(Defaults& defaults, PowerAssertions& power, SleepHelperClient& helper, UserIdleTime& idle,
                        SystemSleep& sleep, Readings readings = Readings());
    KeepAwakeController(const KeepAwakeController&) = delete;
    KeepAwakeController& operator=(const KeepAwakeController&) = delete;
    ~KeepAwakeController();

    std::function<int()> activeAgents = [] { return 0; };

    const KeepAwakeEngine& engine() const { return engine_; }
    // The sleep helper holds sleep off for the whole machine.
    bool sleepDisabled() const;
    const std::optional<std::string>& notice() const { return notice_; }
    bool assertionHeld() const { return assertion_->id != 0; }
    // False when the last reading of the user's idle time had no answer (no
    // screen saver extension, or not an X11 session). An unknown idle time
    // never holds a session open.
    bool userActivityKnown() const { return userActivityKnown_; }
    bool sleepPending() const { return pendingSleep_.isPending(); }
    KeepAwakeStatus status() const;
    // Where the until-time picker starts.
    Date lastUntil() const;
    // Keeps awake until `end` and remembers it for the picker's next opening.
    void startUntil(Date end);

    // At launch: hooks the helper and reads its state. Starts no session.
    void start();
    void start(const KeepAwakeMode& mode);
    void stop();
    void toggle(const KeepAwakeMode& mode);
    void handle(const KeepAwakeCommand& command);
    // Turning it on starts an indefinite session when none runs.
    void setLidClosed(bool on);
    void setSleepWhenDone(bool enabled);
    void cancelSleep();
    void tick();
    // At quit: ends the session and gives the helper's lease back (may block
    // for up to a second).
    void shutdown();

    // "Lid-closed mode turned off: battery at 15%." and the others; absent for
    // the reasons that need no notice.
    static std::optional<std::string> noticeText(const KeepAwakeEngine::LidStop& reason);

private:
    KeepAwakeEngine::Inputs inputs() const;
    void apply(const KeepAwakeEngine::Events& events);
    void reconcile();
    void setAssertion(bool on);
    void setNotice(std::optional<std::string> text);
    void sleepNow();
    void helperChanged();

    Defaults& defaults_;
    PowerAssertions& power_;
    SleepHelperClient& helper_;
    UserIdleTime& idle_;
    SystemSleep& sleep_;
    Readings readings_;
    KeepAwakeEngine engine_;
    std::optional<std::string> notice_;
    struct Assertion {
        bool wanted = false;   // a session runs
        bool asking = false;   // an answer is on its way
        std::uint32_t id = 0;  // the assertion held, 0 for none
    };
    std::shared_ptr<Assertion> assertion_ = std::make_shared<Assertion>();
    mutable bool userActivityKnown_ = true;
    PendingSleep pendingSleep_;
    QTimer timer_;
    QTimer deadline_;
    std::unique_ptr<QObject> context_ = std::make_unique<QObject>();
    std::shared_ptr<KeepAwakeController*> self_ = std::make_shared<KeepAwakeController*>(this);
};

}  // namespace tarnwick
