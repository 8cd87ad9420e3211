#pragma once
// The live side of the alert engine. Every 15 s it reads the preferences,
// gathers one input from the metrics sampler, the home folder's disk and the
// agent bridge, lets its engine decide, and delivers each raised alert: one
// log line, a desktop notification (held back for good while the lock screen
// is up) and an alert to the phone. It keeps the engine's usage-alert ledger
// in the defaults under "alerts.usageAlerted" (key to seconds since 1970), so
// a window that alerted does not alert again after a relaunch.
//
// The free disk space is read on a worker thread (a home folder on a network
// file system that hangs must not hang the program); the cycle goes on when
// the reading comes back. While one reading is still out, no other is
// started: a cycle meanwhile goes without the disk, as when the reading fails.
//
// GUI thread only. Every reference must outlive the monitor.

#include <QObject>
#include <QTimer>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Alerts/AlertEngine.h"
#include "Alerts/AlertSources.h"
#include "Defaults.h"
#include "DesktopNotifier.h"

namespace tarnwick {

class AlertSettingsStore;
class MetricsSampler;

class AlertMonitor : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kUsageAlertedKey = "alerts.usageAlerted";
    static constexpr int kIntervalMs = 15000;

    AlertMonitor(AlertSettingsStore& settings, MetricsSampler& metrics, AgentAlertSource& agents,
                 AlertPublishing& phone, DesktopNotifier& notifier, std::function<bool()> isLocked, Defaults& defaults);

    // Injected for tests: the time, and the free bytes of the disk alerts watch
    // (called on a worker thread).
    std::function<AlertDate()> now = [] { return std::chrono::system_clock::now(); };
    std::function<std::optional<std::int64_t>()> diskFreeBytes = [] { return startupDiskFreeBytes(); };

    // Schedules the cycle; a second call does nothing.
    void start();
    bool isStarted() const { return timer_.isActive(); }
    // One cycle (the timer's work); it ends once the disk has been read.
    void tick();
    // Cycles that have ended (for tests to wait on).
    int finishedCycles() const { return finishedCycles_; }

    const AlertEngine& engine() const { return engine_; }

    static std::vector<AlertInput::UsageWindow> usageInput(const std::vector<UsageWindow>& windows, AlertDate now);
    // Bytes the user may still write in the home folder's file system.
    static std::optional<std::int64_t> startupDiskFreeBytes();
    // Empty when missing or when any value is not a number.
    static std::map<std::string, AlertDate> loadUsageAlerted(const Defaults& defaults);
    static void saveUsageAlerted(const std::map<std::string, AlertDate>& ledger, Defaults& defaults);

private:
    void evaluate(std::optional<std::int64_t> diskFree);
    AlertInput currentInput(std::optional<std::int64_t> diskFree);
    void deliver(const RaisedAlert& alert, const AlertPreferences& preferences);

    AlertSettingsStore& settings_;
    MetricsSampler& metrics_;
    AgentAlertSource& agents_;
    AlertPublishing& phone_;
    DesktopNotifier& notifier_;
    std::function<bool()> isLocked_;
    Defaults& defaults_;
    AlertEngine engine_;
    QTimer timer_;
    bool diskReadOut_ = false;
    std::uint64_t cycle_ = 0;
    int finishedCycles_ = 0;
};

}  // namespace tarnwick
