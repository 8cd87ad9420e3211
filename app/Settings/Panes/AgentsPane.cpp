#include "Settings/Panes/AgentsPane.h"

#include <pthread.h>
#include <unicode/calendar.h>
#include <unicode/locid.h>
#include <unistd.h>

#include <QCheckBox>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "Agents/AgentDataAccess.h"
#include "Alerts/AlertSettingsStore.h"
#include "HookInstaller.h"
#include "Logging/AppLog.h"
#include "MenuBar/StatusProviders.h"

namespace tarnwick {

namespace fs = std::filesystem;
using AgentsPanePresenter::ConnectionStatus;
using AgentsPanePresenter::ToolControl;

namespace {

// The first program of ours that the installed commands cannot start. Only
// absolute paths are looked at: a bare name is found through the agent's own
// search path, which is not ours to guess.
std::optional<AgentsPanePresenter::ProgramProblem> programProblem(const std::vector<std::string>& programs) {
    for (const auto& program : programs) {
        if (program.empty() || program.front() != '/') continue;
        std::error_code ec;
        const auto st = fs::status(program, ec);
        if (!fs::exists(st)) return AgentsPanePresenter::ProgramProblem{program, true};
        if (!fs::is_regular_file(st) || ::access(program.c_str(), X_OK) != 0)
            return AgentsPanePresenter::ProgramProblem{program, false};
    }
    return std::nullopt;
}

AgentsPaneModel::State readState(const AgentDataAccess& dataAccess, const std::string& helperPath) {
    AgentsPaneModel::State state;
    state.helperPresent = AgentConnections(dataAccess, {}, helperPath).isHelperPresent();
    for (AgentTool tool : kAllAgentTools) {
        const auto folder = dataAccess.directory(tool);
        std::error_code ec;
        if (!folder || !fs::exists(*folder, ec)) {
            state.statuses[tool] = ConnectionStatus::notFound;
            continue;
        }
        // The installer reads the file with a size cap and only when it is a
        // regular file, so a huge file or a FIFO answers "not connected" at once.
        const auto installed = tool == AgentTool::claudeCode ? HookInstaller::claudeInstallation(*folder)
                                                             : HookInstaller::codexInstallation(*folder);
        state.statuses[tool] = installed.connected ? ConnectionStatus::connected : ConnectionStatus::available;
        if (installed.connected) {
            if (auto problem = programProblem(installed.programs)) state.problems[tool] = std::move(*problem);
            if (!installed.complete) state.outdated.insert(tool);
        }
    }
    return state;
}

}  // namespace

// One job at a time, in the order asked.
struct AgentsPaneModel::Worker {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::deque<std::function<void()>> jobs;
    std::jthread thread{[this](std::stop_token stop) { run(stop); }};  // last: stopped and joined first

    void post(std::function<void()> job) {
        {
            std::lock_guard l(mutex);
            jobs.push_back(std::move(job));
        }
        wake.notify_one();
    }
    void run(std::stop_token stop) {
        pthread_setname_np(pthread_self(), "tarnwick-hooks");
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock l(mutex);
                if (!wake.wait(l, stop, [this] { return !jobs.empty(); })) return;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            job();
        }
    }
};

AgentsPaneModel::AgentsPaneModel(const AgentDataAccess& dataAccess, std::string socketPath, std::string helperPath,
                                 std::function<void()> changed)
    : dataAccess_(dataAccess),
      socketPath_(std::move(socketPath)),
      helperPath_(std::move(helperPath)),
      changed_(std::move(changed)),
      context_(std::make_unique<QObject>()) {}

AgentsPaneModel::~AgentsPaneModel() {
    // The job under way finishes; its result, and every later job, is dropped
    // with the context.
    worker_.reset();
}

void AgentsPaneModel::submit(std::function<Outcome()> job, bool change) {
    ++pending_;
    if (change) ++changing_;
    if (!worker_) worker_ = std::make_unique<Worker>();
    // The context lives until the worker has been joined.
    QObject* context = context_.get();
    worker_->post([this, job = std::move(job), context] {
        auto outcome = std::make_shared<Outcome>(job());
        QMetaObject::invokeMethod(
            context, [this, outcome] { arrived(std::move(*outcome)); }, Qt::QueuedConnection);
    });
}

void AgentsPaneModel::arrived(Outcome outcome) {
    --pending_;
    if (outcome.changed) {
        --changing_;
        connectError_ = std::move(outcome.error);
    }
    state_ = std::move(outcome.state);
    known_ = true;
    if (changed_) changed_();
}

void AgentsPaneModel::refreshStatuses() {
    if (readQueued_.exchange(true)) return;
    submit(
        [this, &access = dataAccess_, helper = helperPath_] {
            readQueued_ = false;
            return Outcome{false, std::nullopt, readState(access, helper)};
        },
        false);
}

void AgentsPaneModel::connect(AgentTool tool) {
    change(tool, true);
}

void AgentsPaneModel::disconnect(AgentTool tool) {
    change(tool, false);
}

void AgentsPaneModel::change(AgentTool tool, bool connecting) {
    submit(
        [&access = dataAccess_, socket = socketPath_, helper = helperPath_, tool, connecting] {
            Outcome o{true, std::nullopt, {}};
            try {
                AgentConnections connections(access, socket, helper, 90);
                if (connecting)
                    connections.connect(tool, true);
                else
                    connections.disconnect(tool);
            } catch (const std::exception& e) {
                o.error = std::string(AgentsPanePresenter::kErrorPrefix) + e.what();
                AppLog::write(std::string("agents: hook change failed: ") + e.what());
            }
            o.state = readState(access, helper);
            return o;
        },
        true);
}

void SettingsStubs::setSendApprovalsToPhone(bool on) {
    if (on == sendApprovalsToPhone_) return;
    sendApprovalsToPhone_ = on;
    if (onChange) onChange();
}

AgentsPane::AgentsPane(Sources sources, QWidget* parent)
    : SettingsForm(parent),
      sources_(std::move(sources)),
      model_(sources_.dataAccess, sources_.socketPath, sources_.helperPath, [this] { modelChanged(); }) {
    tools_ = addSection(AgentsPanePresenter::kToolsHeader);
    for (AgentTool tool : kAllAgentTools) {
        ToolWidgets w;
        w.label = new SettingsRowLabel(displayName(tool), std::string(), paneSymbol("terminal"));
        auto* trailing = new QWidget;
        auto* tl = new QHBoxLayout(trailing);
        tl->setContentsMargins(0, 0, 0, 0);
        auto* button = new QPushButton;
        w.button = button;
        w.notInstalled = new QLabel("Not installed");
        dim(w.notInstalled);
        auto* disconnect = new QPushButton("Disconnect");
        disconnect->setVisible(false);
        w.disconnect = disconnect;
        tl->addWidget(w.notInstalled);
        tl->addWidget(disconnect);
        tl->addWidget(button);
        QObject::connect(button, &QPushButton::clicked, this, [this, tool] { act(tool); });
        QObject::connect(disconnect, &QPushButton::clicked, this, [this, tool] { disconnectTool(tool); });
        w.row = tools_->addLabelledRow(w.label, trailing);
        w.row->setGraphicsEffect(new QGraphicsOpacityEffect(w.row));
        rows_[tool] = w;
    }

    now_ = addSection(AgentsPanePresenter::kNowHeader);

    auto* whileRunning = addSection(AgentsPanePresenter::kWhileRunningHeader);
    sendApprovals_ = new ToggleSwitch;
    whileRunning->addLabelledRow(
        new SettingsRowLabel(AgentsPanePresenter::kSendApprovalsTitle, AgentsPanePresenter::kSendApprovalsSubtitle),
        sendApprovals_);
    QObject::connect(sendApprovals_, &QCheckBox::toggled, this, [this](bool on) {
        if (sources_.setSendsApprovalsToPhone) sources_.setSendsApprovalsToPhone(on);
        update();
    });

    auto* notify = addSection(AgentsPanePresenter::kNotifyHeader);
    usageAlert_ = new ToggleSwitch;
    usageAlertLabel_ = new SettingsRowLabel({});
    notify->addLabelledRow(usageAlertLabel_, usageAlert_);
    QObject::connect(usageAlert_, &QCheckBox::toggled, this, [this](bool on) {
        auto p = sources_.alerts.preferences();
        if (on)
            p.enabled.insert(AlertKind::usageLimit);
        else
            p.enabled.erase(AlertKind::usageLimit);
        sources_.alerts.setPreferences(p);
    });

    agentsToken_ = sources_.agents.observe([self = QPointer<AgentsPane>(this)] {
        if (self) self->update();
    });
    QObject::connect(&sources_.alerts, &AlertSettingsStore::changed, this, [this] { update(); });
    model_.refreshStatuses();
    update();
}

AgentsPane::~AgentsPane() {
    sources_.agents.unobserve(agentsToken_);
}

AgentsPanePresenter::View AgentsPane::view() const {
    AgentsPanePresenter::Inputs in;
    in.statuses = model_.statuses();
    in.programProblems = model_.programProblems();
    in.outdated = model_.outdated();
    in.changing = model_.isChanging();
    in.statusesKnown = model_.hasStatuses();
    in.sandboxed = false;
    in.helperPresent = model_.isHelperPresent();
    in.connectError = model_.connectError();
    in.agents = sources_.agents.agents();
    in.usageWindows = sources_.agents.usageWindows();
    in.sendApprovalsToPhone = sources_.sendsApprovalsToPhone ? sources_.sendsApprovalsToPhone() : true;
    const auto& prefs = sources_.alerts.preferences();
    in.usageAlertOn = prefs.enabled.contains(AlertKind::usageLimit);
    in.usageThresholdPercent = prefs.usageThresholdInUse();
    const auto calendar = currentCalendar();
    return AgentsPanePresenter::present(in, sources_.clock(), *calendar, icu::Locale::getDefault());
}

void AgentsPane::update() {
    const auto v = view();
    for (const auto& r : v.tools) {
        auto& w = rows_.at(r.tool);
        w.label->setSubtitle(r.subtitle);
        w.notInstalled->setVisible(r.control == ToolControl::notInstalled);
        w.button->setVisible(r.control != ToolControl::notInstalled);
        w.button->setText(qs(r.controlText));
        w.button->setEnabled(r.controlEnabled);
        w.disconnect->setVisible(r.offersDisconnect);
        w.disconnect->setEnabled(r.disconnectEnabled);
        static_cast<QGraphicsOpacityEffect*>(w.row->graphicsEffect())->setOpacity(r.opacity);
    }
    tools_->setFooter(v.toolsFooter);
    rebuildUsage(v);
    sessions_->setText(qs(v.sessionsText));
    {
        const QSignalBlocker block(sendApprovals_);
        sendApprovals_->setChecked(v.sendApprovalsToPhone);
    }
    {
        const QSignalBlocker block(usageAlert_);
        usageAlert_->setChecked(v.usageAlertOn);
    }
    usageAlertLabel_->setTitle(v.usageAlertTitle);
}

void AgentsPane::rebuildUsage(const AgentsPanePresenter::View& v) {
    std::vector<std::string> ids;
    for (const auto& u : v.usage) ids.push_back(u.id);
    if (ids != usageIds_ || now_->rowCount() == 0) {
        // The section is made again whole when the windows change.
        now_->clearRows();
        sessions_ = new QLabel;
        dim(sessions_);
        now_->addLabelledRow("Sessions", sessions_);
        usageRows_.clear();
        for (std::size_t i = 0; i < v.usage.size(); ++i) {
            auto* value = new QLabel;
            dim(value);
            QFont mono = value->font();
            mono.setStyleHint(QFont::Monospace);
            mono.setFamily("monospace");
            value->setFont(mono);
            auto* label = new SettingsRowLabel({}, std::string());
            now_->addLabelledRow(label, value);
            usageRows_.emplace_back(label, value);
        }
        usageIds_ = ids;
    }
    for (std::size_t i = 0; i < v.usage.size(); ++i) {
        auto [label, value] = usageRows_[i];
        label->setTitle(v.usage[i].title);
        label->setSubtitle(v.usage[i].detail);
        if (value->text() != qs(v.usage[i].value)) value->setText(qs(v.usage[i].value));
    }
}

void AgentsPane::act(AgentTool tool) {
    if (model_.isChanging()) return;
    const auto v = view();
    const auto row = std::find_if(v.tools.begin(), v.tools.end(), [tool](const auto& r) { return r.tool == tool; });
    if (row == v.tools.end() || !row->controlEnabled) return;
    if (row->control == ToolControl::disconnect)
        model_.disconnect(tool);
    else
        model_.connect(tool);
    update();
}

void AgentsPane::disconnectTool(AgentTool tool) {
    if (model_.isChanging()) return;
    const auto v = view();
    const auto row = std::find_if(v.tools.begin(), v.tools.end(), [tool](const auto& r) { return r.tool == tool; });
    if (row == v.tools.end() || !row->offersDisconnect || !row->disconnectEnabled) return;
    model_.disconnect(tool);
    update();
}

void AgentsPane::reread() {
    model_.refreshStatuses();
    update();
}

void AgentsPane::modelChanged() {
    update();
}

void AgentsPane::showEvent(QShowEvent* event) {
    SettingsForm::showEvent(event);
    reread();
}

void AgentsPane::hideEvent(QHideEvent* event) {
    SettingsForm::hideEvent(event);
    // The error belongs to this visit of the page.
    model_.clearError();
}

}  // namespace tarnwick
