#pragma once
// Locks the machine when the paired phone is carried away. Once a second it
// probes the phone over every proximity-capable Bluetooth session (every
// 0.95 s while calibrating, 1.95 s while armed, 5.95 s otherwise), feeds the
// answers, the link and the user's idle time to the walk-away detector,
// publishes the detector's status and planned lock time, and calls `lock`
// when the detector decides. It also runs the lock-spot calibration.
//
// Time is seconds on the boot-time clock (it keeps counting through suspend)
// since the monitor was made; wall-clock dates appear only in the published
// lock time and calibration phases.
//
// The ticker runs only while there is something to do: walk-away is on for a
// paired phone, a phone is connected over Bluetooth (its proximity is probed),
// or a calibration runs. The idle time (a round trip to the display server) is
// read only while walk-away could lock. Pairing comes with a Bluetooth session
// and the ticker stops itself once its last tick finds nothing more to do.
//
// GUI thread only. The hooks are set by the owner before start(); the
// monitor must outlive nothing it was given, and its ticker ends with it.

#include <QTimer>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Companion/CompanionStatusTypes.h"
#include "Companion/TransportKind.h"
#include "Companion/WalkAwayDetector.h"
#include "Iso8601.h"
#include "Message.h"
#include "SystemSounds.h"
#include "UserIdleTime.h"

namespace tarnwick {

class WalkAwayMonitor {
public:
    // A session the monitor may probe: its identity (the session object),
    // its transport and how to send it a message (failures are the sender's
    // to swallow).
    struct Session {
        const void* identity = nullptr;
        TransportKind transport = TransportKind::bluetooth;
        std::function<void(const Message&)> send;
    };
    struct Clock {
        std::function<double()> monotonic;  // seconds on the boot-time clock
        std::function<Date()> wall;
    };
    static Clock systemClock();

    static constexpr const char* noBluetoothMessage =
        "Your iPhone isn\u2019t connected over Bluetooth. Open Tarnwick on it and try again.";
    static constexpr const char* tooFewMessage =
        "Too few readings there. If your iPhone lost Bluetooth at that spot, Medium or Far already locks there.";

    WalkAwayMonitor(WalkAwayConfiguration configuration, UserIdleTime& idle, SystemSounds& sounds,
                    std::function<void(const std::string&)> log = {}, Clock clock = systemClock());
    ~WalkAwayMonitor();

    // Hooks, set by the owner.
    std::function<std::vector<Session>()> bluetoothSessions = [] { return std::vector<Session>{}; };
    std::function<bool()> isPaired = [] { return false; };
    std::function<bool()> isLocked = [] { return false; };
    std::function<void()> lock = [] {};
    std::function<void(const WalkAwayThresholds&)> onCalibrated = [](const WalkAwayThresholds&) {};
    // After status, lockAt or calibration changed.
    std::function<void()> onChange;

    const WalkAwayConfiguration& configuration() const { return configuration_; }
    // An equal value changes nothing (the detector keeps its tracking).
    void setConfiguration(const WalkAwayConfiguration& configuration);

    const WalkAwayStatus& status() const { return status_; }
    const std::optional<Date>& lockAt() const { return lockAt_; }
    const WalkAwayCalibrationPhase& calibration() const { return calibration_; }

    // Starts the one-second ticker (whenever there is something to do); a second call does nothing.
    void start();
    // Whether the ticker runs now.
    bool isTicking() const;
    // One tick (the ticker's work; tests call it directly).
    void tick();

    void bluetoothChanged(WalkAwayDetector::BluetoothState state);
    void bluetoothSessionsChanged();
    void received(const ProximityReport& report, const Session& session);
    void recordCalibration();
    void cancelCalibration();

    // Seconds on CLOCK_BOOTTIME.
    static double bootTimeSeconds();

private:
    struct Probe {
        std::uint64_t sent = 0, answered = 0;
    };
    struct Recording {
        double from, until;
        std::vector<std::int64_t> samples;
    };

    double now() const { return clock_.monotonic() - clockStart_; }
    double idleSeconds();
    void probeIfDue(double t);
    void finishRecordingIfDue(double t);
    void publish(double t);
    void logSample(double t);
    void applyConfiguration();
    void setCalibration(WalkAwayCalibrationPhase phase);
    void changed();
    void log(const std::string& line) const;
    bool hasWork();
    // Starts or stops the ticker by hasWork(), once start() was called.
    void updateTicker();

    WalkAwayConfiguration configuration_;
    UserIdleTime& idle_;
    SystemSounds& sounds_;
    std::function<void(const std::string&)> log_;
    Clock clock_;
    double clockStart_;
    WalkAwayDetector detector_;
    WalkAwayStatus status_;
    std::optional<Date> lockAt_;
    WalkAwayCalibrationPhase calibration_;
    bool started_ = false;
    std::unique_ptr<QTimer> ticker_;
    std::uint64_t nextSequence_ = 1;
    std::map<const void*, Probe> probes_;
    double lastProbeAt_;
    std::optional<Recording> recording_;
    std::optional<WalkAwayState> lastLoggedState_;
    double lastSampleLogAt_;
};

// The log texts of the detector's values.
std::string describe(WalkAwaySignal signal);
std::string describe(const WalkAwayState& state);
std::string describe(WalkAwayDetector::BluetoothState state);

}  // namespace tarnwick
