#pragma once
// The Agents settings page: connecting the hook program to each coding tool
// (through the agents' real configuration folders), the sessions and usage
// windows right now, approvals to the phone, and the usage alert.
//
// GUI thread only. The data access, the agents provider and the alert store
// must outlive the page. Reading a tool's status is bounded: a configuration
// file that is too large, a FIFO or anything but a regular file reads as "not
// connected" without being read.

#include <QPointer>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Models.h"
#include "Settings/Panes/AgentsPanePresenter.h"
#include "Settings/Panes/PaneSupport.h"

class QAbstractButton;
class QCheckBox;
class QLabel;

namespace tarnwick {

class AgentDataAccess;
class AgentStatusProviding;
class AlertSettingsStore;

// The statuses and the connect/disconnect actions behind the tool rows.
class AgentsPaneModel {
public:
    AgentsPaneModel(const AgentDataAccess& dataAccess, std::string socketPath, std::string helperPath);

    const std::map<AgentTool, AgentsPanePresenter::ConnectionStatus>& statuses() const { return statuses_; }
    const std::optional<std::string>& connectError() const { return connectError_; }
    bool isHelperPresent() const;

    void refreshStatuses();
    // Both re-read the statuses afterwards, whether or not they succeeded; a
    // failure becomes the footer text, a success clears it.
    void connect(AgentTool tool);
    void disconnect(AgentTool tool);
    void clearError() { connectError_.reset(); }

private:
    void run(const std::function<void()>& change);

    const AgentDataAccess& dataAccess_;
    std::string socketPath_;
    std::string helperPath_;
    std::map<AgentTool, AgentsPanePresenter::ConnectionStatus> statuses_;
    std::optional<std::string> connectError_;
};

// The in-memory switch that stands in while the companion controller is not
// the one that holds "send approvals to the phone"; never persisted.
class SettingsStubs {
public:
    bool sendApprovalsToPhone() const { return sendApprovalsToPhone_; }
    void setSendApprovalsToPhone(bool on);
    std::function<void()> onChange;

private:
    bool sendApprovalsToPhone_ = true;
};

class AgentsPane : public SettingsForm {
public:
    struct Sources {
        const AgentDataAccess& dataAccess;
        std::string socketPath;
        std::string helperPath;
        AgentStatusProviding& agents;
        AlertSettingsStore& alerts;
        // The send-to-phone switch's value and its write.
        std::function<bool()> sendsApprovalsToPhone;
        std::function<void(bool)> setSendsApprovalsToPhone;
        std::function<Date()> clock = [] { return std::chrono::system_clock::now(); };
    };

    explicit AgentsPane(Sources sources, QWidget* parent = nullptr);
    ~AgentsPane() override;

    AgentsPaneModel& model() { return model_; }
    AgentsPanePresenter::View view() const;
    // Re-reads everything shown (the switch's source has no signal of its own).
    void update();

    // For tests and pictures.
    QAbstractButton* toolButton(AgentTool tool) const { return rows_.at(tool).button; }
    SettingsRowLabel* toolLabel(AgentTool tool) const { return rows_.at(tool).label; }
    QWidget* toolRow(AgentTool tool) const { return rows_.at(tool).row; }
    QLabel* toolsFooter() const { return tools_->footer(); }
    QLabel* sessions() const { return sessions_; }
    QCheckBox* sendApprovals() const { return sendApprovals_; }
    QCheckBox* usageAlert() const { return usageAlert_; }
    SettingsRowLabel* usageAlertLabel() const { return usageAlertLabel_; }
    SettingsSection* nowSection() const { return now_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    struct ToolWidgets {
        QWidget* row = nullptr;
        SettingsRowLabel* label = nullptr;
        QAbstractButton* button = nullptr;
        QLabel* notInstalled = nullptr;
    };

    void act(AgentTool tool);
    void rebuildUsage(const AgentsPanePresenter::View& v);

    Sources sources_;
    AgentsPaneModel model_;
    int agentsToken_ = 0;
    std::map<AgentTool, ToolWidgets> rows_;
    SettingsSection* tools_ = nullptr;
    SettingsSection* now_ = nullptr;
    QLabel* sessions_ = nullptr;
    std::vector<std::pair<SettingsRowLabel*, QLabel*>> usageRows_;
    std::vector<std::string> usageIds_;
    QCheckBox* sendApprovals_ = nullptr;
    QCheckBox* usageAlert_ = nullptr;
    SettingsRowLabel* usageAlertLabel_ = nullptr;
};

}  // namespace tarnwick
