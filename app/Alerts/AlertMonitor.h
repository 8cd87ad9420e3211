#pragma once
// The alert monitor as the shell sees it: made once at launch with its
// sources and started. Until the alert engine comes, it evaluates nothing and
// says so when started.

#include <functional>
#include <map>
#include <string>

#include "Defaults.h"

namespace tarnwick {

class AgentBridge;
class CompanionController;
class MetricsSampler;

// The alert preferences; empty until the alert engine comes.
class AlertSettingsStore {};

class AlertMonitor {
public:
    static constexpr const char* kUsageAlertedKey = "alerts.usageAlerted";

    AlertMonitor(AlertSettingsStore& settings, MetricsSampler& metrics, AgentBridge& agents,
                 CompanionController& companion, std::function<bool()> isLocked, Defaults& defaults);

    // The usage-alert ledger: key to seconds since 1970. Entries that are not
    // numbers are skipped.
    static std::map<std::string, double> loadUsageAlerted(const Defaults& defaults);

    void start();
    bool isStarted() const { return started_; }
    const std::map<std::string, double>& usageAlerted() const { return usageAlerted_; }

private:
    std::function<bool()> isLocked_;
    std::map<std::string, double> usageAlerted_;
    bool started_ = false;
};

}  // namespace tarnwick
