#include "Alerts/AlertMonitor.h"

#include <unicode/calendar.h>

#include <QCoreApplication>
#include <QPointer>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "Alerts/AlertSettingsStore.h"
#include "Alerts/MacNotifier.h"
#include "Logging/AppLog.h"
#include "Metrics/MetricsSampler.h"

namespace tarnwick {

namespace {

constexpr double kFreshFor = 60;
// Dates from the ledger beyond this many seconds from 1970 (year 5138) are
// damage, not dates; they would not fit the clock.
constexpr double kLargestLedgerSeconds = 1e11;

double seconds(AlertDate d) {
    return std::chrono::duration<double>(d.time_since_epoch()).count();
}

Alert::Severity phoneSeverity(AlertSeverity s) {
    switch (s) {
        case AlertSeverity::info:
            return Alert::Severity::info;
        case AlertSeverity::warning:
            return Alert::Severity::warning;
        case AlertSeverity::critical:
            return Alert::Severity::critical;
    }
    return Alert::Severity::info;
}

void removeAll(std::string& s, std::string_view what) {
    for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos)) s.erase(pos, what.size());
}

}  // namespace

AlertMonitor::AlertMonitor(AlertSettingsStore& settings, MetricsSampler& metrics, AgentAlertSource& agents,
                           AlertPublishing& phone, DesktopNotifier& notifier, std::function<bool()> isLocked,
                           Defaults& defaults)
    : settings_(settings),
      metrics_(metrics),
      agents_(agents),
      phone_(phone),
      notifier_(notifier),
      isLocked_(std::move(isLocked)),
      defaults_(defaults) {
    engine_.usageAlerted = loadUsageAlerted(defaults_);
    // 15 s within 3 s: a coarse timer moves a firing by at most 5 %.
    timer_.setTimerType(Qt::CoarseTimer);
    connect(&timer_, &QTimer::timeout, this, &AlertMonitor::tick);
}

void AlertMonitor::start() {
    if (timer_.isActive()) return;
    timer_.start(kIntervalMs);
    AppLog::write("alerts: monitor started");
}

void AlertMonitor::tick() {
    const std::uint64_t cycle = ++cycle_;
    const AlertPreferences preferences = settings_.preferences();
    if (preferences.enabled.empty() || (!preferences.showOnMac && !preferences.sendToPhone)) {
        ++finishedCycles_;
        return;
    }
    if (diskReadOut_) {
        evaluate(std::nullopt);
        return;
    }
    diskReadOut_ = true;
    QPointer<AlertMonitor> self(this);
    // A plain thread, not a pool's: one stuck in the file system must not be
    // waited for when the program ends.
    std::thread([self, read = diskFreeBytes, cycle] {
        auto bytes = read ? read() : std::nullopt;
        // Through the application object, which outlives every worker; the
        // monitor is looked at only there, on the GUI thread.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, bytes, cycle] {
                if (!self) return;
                self->diskReadOut_ = false;
                // A later cycle went on without this reading.
                if (cycle != self->cycle_) {
                    ++self->finishedCycles_;
                    return;
                }
                self->evaluate(bytes);
            },
            Qt::QueuedConnection);
    }).detach();
}

void AlertMonitor::evaluate(std::optional<std::int64_t> diskFree) {
    ++finishedCycles_;
    // Read again: they may have changed while the disk was read.
    const AlertPreferences preferences = settings_.preferences();
    if (preferences.enabled.empty() || (!preferences.showOnMac && !preferences.sendToPhone)) return;
    const auto before = engine_.usageAlerted;
    const AlertInput input = currentInput(diskFree);
    for (const auto& alert : engine_.evaluate(input, preferences)) deliver(alert, preferences);
    if (engine_.usageAlerted != before) saveUsageAlerted(engine_.usageAlerted, defaults_);
}

AlertInput AlertMonitor::currentInput(std::optional<std::int64_t> diskFree) {
    AlertInput in;
    in.date = now();
    const MetricsSnapshot& snapshot = metrics_.latest();
    // A sample dated in the future counts as fresh.
    if (seconds(in.date) - seconds(snapshot.date) < kFreshFor) {
        in.cpu = snapshot.cpu;
        in.thermal = snapshot.thermal;
        in.memoryPressure = snapshot.memoryPressure;
        in.battery = snapshot.battery;
    }
    in.diskFreeBytes = diskFree;
    if (auto reading = agents_.alertReading()) {
        std::vector<AlertInput::StuckAgent> stuck;
        for (const auto& s : reading->snapshots)
            if (s.state == AgentState::stuck) stuck.push_back({s.id(), displayName(s.tool), s.project});
        in.stuckAgents = std::move(stuck);
        in.usage = usageInput(reading->usageWindows, in.date);
    }
    return in;
}

void AlertMonitor::deliver(const RaisedAlert& alert, const AlertPreferences& preferences) {
    const Uuid id = Uuid::random();
    AppLog::write("alerts: " + alert.key + " " + std::string(rawName(alert.severity)));
    if (preferences.showOnMac && !(isLocked_ && isLocked_())) MacNotifier::post(notifier_, alert);
    if (preferences.sendToPhone) {
        phone_.publish(Alert{id, phoneSeverity(alert.severity), alert.title, alert.body,
                             std::string(rawName(alert.kind)), alert.date});
    }
}

std::vector<AlertInput::UsageWindow> AlertMonitor::usageInput(const std::vector<UsageWindow>& windows, AlertDate now) {
    std::vector<AlertInput::UsageWindow> out;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(status));
    if (U_FAILURE(status)) calendar.reset();
    for (const auto& w : windows) {
        AlertInput::UsageWindow u;
        u.tool = w.tool;
        if (w.window == UsageWindow::Kind::fiveHour)
            u.limitName = "5-hour limit";
        else if (w.window == UsageWindow::Kind::weekly)
            u.limitName = "weekly limit";
        else if (w.window == UsageWindow::Kind::spend)
            u.limitName = "spend limit";
        else {
            u.limitName = w.windowLabel();
            removeAll(u.limitName, " window");
            u.limitName += " limit";
        }
        u.usedPercent = w.usedPercent;
        std::string reset = "-";
        if (w.resetsAt) reset = std::to_string(std::llround(seconds(*w.resetsAt) / 3600));  // halves away from zero
        u.windowKey = w.toolID + ":" + w.window + ":" + std::to_string(w.windowMinutes.value_or(0)) + ":" + reset;
        if (calendar) {
            if (auto text = w.resetText(now, *calendar, icu::Locale::getDefault()); text && !text->empty()) {
                std::string sentence = *text;
                if (sentence[0] >= 'a' && sentence[0] <= 'z') sentence[0] = static_cast<char>(sentence[0] - 'a' + 'A');
                u.resetSentence = sentence + ".";
            }
        }
        u.isEstimate = w.isEstimate.value_or(false);
        out.push_back(std::move(u));
    }
    return out;
}

std::optional<std::int64_t> AlertMonitor::startupDiskFreeBytes() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return std::nullopt;
    std::error_code ec;
    // What an ordinary user may still write, without the blocks kept for root.
    const auto space = std::filesystem::space(home, ec);
    if (ec || space.available == static_cast<std::uintmax_t>(-1)) return std::nullopt;
    if (space.available > static_cast<std::uintmax_t>(INT64_MAX)) return INT64_MAX;
    return static_cast<std::int64_t>(space.available);
}

std::map<std::string, AlertDate> AlertMonitor::loadUsageAlerted(const Defaults& defaults) {
    std::map<std::string, AlertDate> out;
    auto dict = defaults.dictionary(kUsageAlertedKey);
    if (!dict) return out;
    for (auto it = dict->begin(); it != dict->end(); ++it) {
        if (!it.value().is_number()) return {};
        const double s = it.value().get<double>();
        if (!std::isfinite(s) || std::fabs(s) > kLargestLedgerSeconds) continue;
        out[it.key()] = AlertDate{} + std::chrono::duration_cast<AlertDate::duration>(std::chrono::duration<double>(s));
    }
    return out;
}

void AlertMonitor::saveUsageAlerted(const std::map<std::string, AlertDate>& ledger, Defaults& defaults) {
    nlohmann::json dict = nlohmann::json::object();
    for (const auto& [key, date] : ledger) dict[key] = seconds(date);
    defaults.setDictionary(kUsageAlertedKey, std::move(dict));
}

}  // namespace tarnwick
