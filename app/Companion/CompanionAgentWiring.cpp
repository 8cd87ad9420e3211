#include "Companion/CompanionAgentWiring.h"

#include <QPointer>
#include <algorithm>

#include "Agents/AgentBridge.h"
#include "Alerts/AlertSettingsStore.h"
#include "Companion/CompanionController.h"
#include "Companion/CompanionJson.h"
#include "Controls/AppLauncher.h"
#include "Controls/DisplayDimmer.h"
#include "Controls/RemoteInputController.h"
#include "Controls/ShortcutsRunner.h"
#include "Controls/SystemAudio.h"
#include "Logging/AppLog.h"
#include "Metrics/MetricsSampler.h"
#include "PhoneControls.h"
#include "Power/KeepAwakeController.h"

namespace tarnwick {

namespace {

const char* name(TransportKind t) {
    return kTransportKindTexts.text(t);
}

StatusMetrics::Thermal thermal(ThermalLevel level) {
    switch (level) {
        case ThermalLevel::nominal:
            return StatusMetrics::Thermal::nominal;
        case ThermalLevel::fair:
            return StatusMetrics::Thermal::fair;
        case ThermalLevel::serious:
            return StatusMetrics::Thermal::serious;
        case ThermalLevel::critical:
            return StatusMetrics::Thermal::critical;
    }
    return StatusMetrics::Thermal::nominal;
}

}  // namespace

CompanionAgentWiring::CompanionAgentWiring(CompanionController& companion, const AppServices& services)
    : companion_(companion), services_(services), context_(std::make_unique<QObject>()) {
    decisions = [&bridge = services_.agentBridge](const AgentDecision& d) { return bridge.decide(d); };
}

CompanionAgentWiring::~CompanionAgentWiring() {
    if (!started_) return;
    // The hooks below call into this object.
    services_.keepAwake.unobserve(keepAwakeToken_);
    companion_.statusContent = nullptr;
    companion_.completeStatus = nullptr;
    companion_.onTrackpadActiveChange = nullptr;
    companion_.currentTextFocus = nullptr;
    companion_.messageHandler = nullptr;
    services_.remoteInput.publishFocus = nullptr;
    services_.agentBridge.publishEvent = nullptr;
    services_.agentBridge.shouldHoldApproval = nullptr;
    services_.agentBridge.onChange = nullptr;
    services_.audio.onChange = nullptr;
    services_.dimmer.onChange = nullptr;
    services_.launcher.onChange = nullptr;
    services_.shortcuts.onChange = nullptr;
}

Status::Metrics CompanionAgentWiring::statusMetrics(const MetricsSnapshot& s) {
    Status::Metrics m;
    m.cpuUsage = s.cpu;
    m.gpuUsage = s.gpu;
    if (s.memoryTotal > 0) {
        m.memoryUsage = std::min(1.0, static_cast<double>(s.memoryUsed) / static_cast<double>(s.memoryTotal));
        m.memoryUsedBytes = s.memoryUsed;
        m.memoryTotalBytes = s.memoryTotal;
    }
    if (s.battery) {
        m.batteryLevel = s.battery->level;
        m.isCharging = s.battery->isCharging;
    }
    // Before the first sample the thermal state is not known.
    if (s.date != MetricsSnapshot::Date::min()) m.thermal = thermal(s.thermal);
    m.temperatureC = s.temperatureC;
    return m;
}

void CompanionAgentWiring::complete(Status& status) const {
    status.keepAwake = services_.keepAwake.status();
    status.audio = services_.audio.status();
    status.display = DisplayStatus{services_.dimmer.isDimmed()};
    const bool shortcuts = services_.shortcuts.isAvailable();
    status.launcher =
        LauncherStatus{services_.launcher.status(),
                       shortcuts ? services_.shortcuts.exposed() : std::vector<LauncherStatus::Shortcut>{}, shortcuts};
    status.input = services_.remoteInput.inputStatus();
    // Usage is known only while the hooks can reach the bridge.
    if (services_.agentBridge.isListening())
        status.usage = UsageReport{UsageReport::currentVersion, services_.agentBridge.usageWindows(),
                                   services_.alertSettings.preferences().shownUsageThreshold()};
}

void CompanionAgentWiring::start() {
    if (started_) return;
    started_ = true;
    QPointer<QObject> alive(context_.get());
    CompanionController& companion = companion_;

    companion.statusContent = [this, alive] {
        if (!alive) return std::pair{Status::Metrics{}, std::vector<Status::Agent>{}};
        return std::pair{statusMetrics(services_.metrics.latest()), services_.agentBridge.statusAgents()};
    };
    companion.completeStatus = [this, alive](Status& status) {
        if (alive) complete(status);
    };
    companion.onTrackpadActiveChange = [&input = services_.remoteInput](bool open) { input.setTrackpadActive(open); };
    companion.currentTextFocus = [&input = services_.remoteInput] { return input.currentFocus(); };
    services_.remoteInput.publishFocus = [&companion](const TextInputFocus& focus) {
        companion.publishTextFocus(focus);
    };
    companion.messageHandler = [this, alive](const Message& m, TransportKind t, Reply reply) {
        if (alive) handle(m, t, reply);
    };

    AgentBridge& bridge = services_.agentBridge;
    bridge.publishEvent = [&companion](const AgentEvent& event) { companion.publish(event); };
    bridge.shouldHoldApproval = [&companion](const ApprovalRequest&) {
        return companion.sendsApprovalsToPhone() && companion.isPhoneReachable();
    };
    bridge.onChange = [&companion] { companion.broadcastStatus(); };

    const auto soon = [this, alive] {
        if (alive) publishSoon();
    };
    keepAwakeToken_ = services_.keepAwake.observe(soon);
    services_.audio.onChange = soon;
    services_.dimmer.onChange = soon;
    services_.launcher.onChange = soon;
    services_.shortcuts.onChange = soon;

    metricsTimer_ = new QTimer(context_.get());
    metricsTimer_->setInterval(refreshMilliseconds);
    QObject::connect(metricsTimer_, &QTimer::timeout, context_.get(), [this] {
        if (companion_.isPhoneReachable()) companion_.broadcastStatus();
    });
    metricsTimer_->start();
    AppLog::write("companion: agent wiring started");
}

void CompanionAgentWiring::publishSoon() {
    if (publishPending_) return;
    publishPending_ = true;
    QTimer::singleShot(debounceMilliseconds, context_.get(), [this] {
        publishPending_ = false;
        if (companion_.isPhoneReachable()) companion_.broadcastStatus();
    });
}

void CompanionAgentWiring::handle(const Message& message, TransportKind transport, const Reply& reply) {
    if (const auto* d = message.as<AgentDecision>()) {
        // Decides only the request the phone was shown: the broker finds
        // nothing for an event that is no longer pending.
        const bool answered = decisions && decisions(*d);
        // A tap that came after its agent stopped waiting for it (its hold ran
        // out, the agent went on) is no answer: the log says so.
        const bool late = !answered && services_.agentBridge.broker().wasSettled(d->eventID);
        AppLog::write(std::string("companion: agent ") +
                      (d->decision == AgentDecision::Decision::approve ? "approve" : "deny") + " over " +
                      name(transport) + " answered=" + (answered ? "true" : "false") +
                      (late ? " (the request is no longer held)" : ""));
        // The request had ended: the phone still shows its card. The
        // sessions as they are now take it down, without waiting for the
        // next periodic status.
        if (!answered) companion_.broadcastStatus();
    } else if (const auto* action = message.as<Action>()) {
        handleAction(*action, transport, reply);
    } else if (const auto* request = message.as<AppIconRequest>()) {
        const std::size_t n = std::min(request->bundleIDs.size(), maxIconsPerRequest);
        for (std::size_t i = 0; i < n; ++i) {
            auto icon = services_.launcher.icon(request->bundleIDs[i]);
            // An icon too large for this link could never be sent.
            if (icon && static_cast<std::int64_t>(icon->png.size()) <= AppIcon::maxBytesFor(transport)) reply(*icon);
        }
    } else if (const auto* pointer = message.as<PointerInput>()) {
        services_.remoteInput.handle(*pointer);
    } else if (const auto* keyboard = message.as<KeyboardInput>()) {
        services_.remoteInput.handle(*keyboard);
    }
}

void CompanionAgentWiring::handleAction(const Action& action, TransportKind transport, const Reply& reply) {
    if (const auto* a = action.as<Action::Volume>()) {
        services_.audio.setVolume(a->level);
    } else if (const auto* a = action.as<Action::Mute>()) {
        services_.audio.setMuted(a->muted);
    } else if (const auto* a = action.as<Action::OutputDevice>()) {
        services_.audio.setOutputDevice(a->id);
    } else if (const auto* a = action.as<Action::KeepAwake>()) {
        AppLog::write("companion: keep awake " + cjson::encode(a->command) + " over " + name(transport));
        services_.keepAwake.handle(a->command);
    } else if (action.as<Action::Display>()) {
        AppLog::write("companion: action not supported: " + cjson::encode(action));
    } else if (const auto* a = action.as<Action::Caffeinate>()) {
        if (!a->enabled)
            services_.keepAwake.stop();
        else
            services_.keepAwake.start(a->durationSeconds ? KeepAwakeMode::duration(*a->durationSeconds)
                                                         : KeepAwakeMode::indefinite());
    } else {
        control(action, reply);
    }
}

void CompanionAgentWiring::control(const Action& action, const Reply& reply) {
    ActionResult result;
    if (const auto* a = action.as<Action::OpenApp>()) {
        result = {ActionResult::Kind::openApp, a->bundleID};
    } else if (const auto* a = action.as<Action::RunShortcut>()) {
        result = {ActionResult::Kind::runShortcut, a->name};
    } else if (const auto* a = action.as<Action::DimDisplay>()) {
        result = {ActionResult::Kind::dimDisplay, a->dimmed ? "on" : "off"};
    } else {
        return;
    }
    // A session whose lock state cannot be read counts as locked.
    const bool macLocked =
        companion_.isLocked() || (companion_.isMacOSScreenLocked && companion_.isMacOSScreenLocked().value_or(true));
    std::vector<std::string> apps, shortcuts;
    for (const auto& app : services_.launcher.apps()) apps.push_back(app.id);
    for (const auto& s : services_.shortcuts.exposed()) shortcuts.push_back(s.name);
    if (const auto refusal =
            RemoteControlGate::refusal(action, macLocked, apps, shortcuts, services_.shortcuts.isAvailable())) {
        AppLog::write(std::string("companion: refused ") + kActionResultKindTexts.text(result.kind) + ": " +
                      kActionRefusalTexts.text(*refusal));
        result.refusal = refusal;
        reply(result);
        return;
    }
    const auto finish = [result, reply](std::optional<std::string> error) {
        ActionResult r = result;
        r.succeeded = !error;
        if (error) r.refusal = ActionResult::Refusal::failed;
        r.message = std::move(error);
        reply(r);
    };
    if (const auto* a = action.as<Action::OpenApp>()) {
        services_.launcher.open(a->bundleID, finish);
    } else if (const auto* a = action.as<Action::RunShortcut>()) {
        services_.shortcuts.run(a->name, finish);
    } else if (const auto* a = action.as<Action::DimDisplay>()) {
        // A display that could not be dimmed is reported, never claimed.
        const bool done = services_.dimmer.setDimmed(a->dimmed);
        finish(done ? std::nullopt : std::optional<std::string>(DisplayDimmer::kCannotDim));
    }
}

}  // namespace tarnwick
