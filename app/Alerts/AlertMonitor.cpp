#include "Alerts/AlertMonitor.h"

#include "Logging/AppLog.h"

namespace tarnwick {

AlertMonitor::AlertMonitor(AlertSettingsStore&, MetricsSampler&, AgentBridge&, CompanionController&,
                           std::function<bool()> isLocked, Defaults& defaults)
    : isLocked_(std::move(isLocked)), usageAlerted_(loadUsageAlerted(defaults)) {}

std::map<std::string, double> AlertMonitor::loadUsageAlerted(const Defaults& defaults) {
    std::map<std::string, double> out;
    if (auto dict = defaults.dictionary(kUsageAlertedKey)) {
        for (auto it = dict->begin(); it != dict->end(); ++it)
            if (it.value().is_number()) out[it.key()] = it.value().get<double>();
    }
    return out;
}

void AlertMonitor::start() {
    if (started_) return;
    started_ = true;
    AppLog::write("alerts: unavailable, no alert rules are evaluated");
}

}  // namespace tarnwick
