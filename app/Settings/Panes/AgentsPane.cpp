#include "Settings/Panes/AgentsPane.h"

#include <unicode/calendar.h>
#include <unicode/locid.h>

#include <QCheckBox>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>
#include <filesystem>
#include <system_error>

#include "Agents/AgentDataAccess.h"
#include "Alerts/AlertSettingsStore.h"
#include "HookInstaller.h"
#include "Logging/AppLog.h"
#include "MenuBar/StatusProviders.h"

namespace tarnwick {

namespace fs = std::filesystem;
using AgentsPanePresenter::ConnectionStatus;
using AgentsPanePresenter::ToolControl;

AgentsPaneModel::AgentsPaneModel(const AgentDataAccess& dataAccess, std::string socketPath, std::string helperPath)
    : dataAccess_(dataAccess), socketPath_(std::move(socketPath)), helperPath_(std::move(helperPath)) {}

bool AgentsPaneModel::isHelperPresent() const {
    return AgentConnections(dataAccess_, socketPath_, helperPath_).isHelperPresent();
}

void AgentsPaneModel::refreshStatuses() {
    std::map<AgentTool, ConnectionStatus> next;
    for (AgentTool tool : kAllAgentTools) {
        const auto folder = dataAccess_.directory(tool);
        std::error_code ec;
        if (!folder || !fs::exists(*folder, ec)) {
            next[tool] = ConnectionStatus::notFound;
            continue;
        }
        // The installer reads the file with a size cap and only when it is a
        // regular file, so a huge file or a FIFO answers "not connected" at once.
        const bool connected = tool == AgentTool::claudeCode ? HookInstaller::isClaudeConnected(*folder)
                                                             : HookInstaller::isCodexConnected(*folder);
        next[tool] = connected ? ConnectionStatus::connected : ConnectionStatus::available;
    }
    statuses_ = std::move(next);
}

void AgentsPaneModel::run(const std::function<void()>& change) {
    try {
        change();
        connectError_.reset();
    } catch (const std::exception& e) {
        connectError_ = std::string(AgentsPanePresenter::kErrorPrefix) + e.what();
        AppLog::write(std::string("agents: hook change failed: ") + e.what());
    }
    refreshStatuses();
}

void AgentsPaneModel::connect(AgentTool tool) {
    run([&] { AgentConnections(dataAccess_, socketPath_, helperPath_, 90).connect(tool, true); });
}

void AgentsPaneModel::disconnect(AgentTool tool) {
    run([&] { AgentConnections(dataAccess_, socketPath_, helperPath_, 90).disconnect(tool); });
}

void SettingsStubs::setSendApprovalsToPhone(bool on) {
    if (on == sendApprovalsToPhone_) return;
    sendApprovalsToPhone_ = on;
    if (onChange) onChange();
}

AgentsPane::AgentsPane(Sources sources, QWidget* parent)
    : SettingsForm(parent),
      sources_(std::move(sources)),
      model_(sources_.dataAccess, sources_.socketPath, sources_.helperPath) {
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
        tl->addWidget(w.notInstalled);
        tl->addWidget(button);
        QObject::connect(button, &QPushButton::clicked, this, [this, tool] { act(tool); });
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
    update();
}

AgentsPane::~AgentsPane() {
    sources_.agents.unobserve(agentsToken_);
}

AgentsPanePresenter::View AgentsPane::view() const {
    AgentsPanePresenter::Inputs in;
    in.statuses = model_.statuses();
    in.sandboxed = false;
    in.helperPresent = model_.isHelperPresent();
    in.connectError = model_.connectError();
    in.agents = sources_.agents.agents();
    in.usageWindows = sources_.agents.usageWindows();
    in.sendApprovalsToPhone = sources_.sendsApprovalsToPhone ? sources_.sendsApprovalsToPhone() : true;
    const auto& prefs = sources_.alerts.preferences();
    in.usageAlertOn = prefs.enabled.contains(AlertKind::usageLimit);
    in.usageThresholdPercent = prefs.usageThresholdPercent;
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
    const auto it = model_.statuses().find(tool);
    const bool connected = it != model_.statuses().end() && it->second == ConnectionStatus::connected;
    if (connected)
        model_.disconnect(tool);
    else
        model_.connect(tool);
    update();
}

void AgentsPane::showEvent(QShowEvent* event) {
    SettingsForm::showEvent(event);
    model_.refreshStatuses();
    update();
}

void AgentsPane::hideEvent(QHideEvent* event) {
    SettingsForm::hideEvent(event);
    // The error belongs to this visit of the page.
    model_.clearError();
}

}  // namespace tarnwick
