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
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "Models.h"
#include "Settings/Panes/AgentsPanePresenter.h"
#include "Settings/Panes/PaneSupport.h"

class QAbstractButton;
class QObject;
class QCheckBox;
class QLabel;

namespace tarnwick {

class AgentDataAccess;
class AgentStatusProviding;
class AlertSettingsStore;

// The statuses and the connect/disconnect actions behind the tool rows. The
// agents' files are read and written on a worker of its own, one job after
// the other, never on the GUI thread: `changed` is called on the GUI thread
// once a result has arrived. The destructor waits for the job under way (a
// read or write of one small file) and drops the rest.
class AgentsPaneModel {
public:
    AgentsPaneModel(const AgentDataAccess& dataAccess, std::string socketPath, std::string helperPath,
                    std::function<void()> changed);
    ~AgentsPaneModel();
    AgentsPaneModel(const AgentsPaneModel&) = delete;
    AgentsPaneModel& operator=(const AgentsPaneModel&) = delete;

    const std::map<AgentTool, AgentsPanePresenter::ConnectionStatus>& statuses() const { return state_.statuses; }
    const std::map<AgentTool, AgentsPanePresenter::ProgramProblem>& programProblems() const { return state_.problems; }
    const std::set<AgentTool>& outdated() const { return state_.outdated; }
    const std::optional<std::string>& connectError() const { return connectError_; }
    // As of the last status read.
    bool isHelperPresent() const { return state_.helperPresent; }
    // A status read has arrived.
    bool hasStatuses() const { return known_; }
    // A read or change has been asked for and its result has not arrived.
    bool isBusy() const { return pending_ > 0; }
    // A connect or disconnect is under way.
    bool isChanging() const { return changing_ > 0; }

    // A read asked for while another waits to begin is that read: showing
    // and raising the window ask at once, and one read finds it all.
    void refreshStatuses();
    // Both re-read the statuses afterwards, whether or not they succeeded; a
    // failure becomes the footer text, a success clears it.
    void connect(AgentTool tool);
    void disconnect(AgentTool tool);
    void clearError() { connectError_.reset(); }

    // What one status read finds.
    struct State {
        std::map<AgentTool, AgentsPanePresenter::ConnectionStatus> statuses;
        std::map<AgentTool, AgentsPanePresenter::ProgramProblem> problems;
        std::set<AgentTool> outdated;
        bool helperPresent = false;
    };

private:
    struct Worker;
    struct Outcome {
        bool changed = false;  // a connect or disconnect ran
        std::optional<std::string> error;
        State state;
    };

    void change(AgentTool tool, bool connecting);
    void submit(std::function<Outcome()> job, bool change);
    void arrived(Outcome outcome);

    const AgentDataAccess& dataAccess_;
    std::string socketPath_;
    std::string helperPath_;
    std::function<void()> changed_;
    State state_;
    std::optional<std::string> connectError_;
    int pending_ = 0;
    int changing_ = 0;
    bool known_ = false;
    // A status read is queued and has not begun reading.
    std::atomic<bool> readQueued_{false};
    std::unique_ptr<QObject> context_;
    std::unique_ptr<Worker> worker_;  // last: stopped and joined before the rest goes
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
    // Reads the agents' files again: the window was shown or raised, and the
    // user may have changed them meanwhile.
    void reread();

    // For tests and pictures.
    QAbstractButton* toolButton(AgentTool tool) const { return rows_.at(tool).button; }
    // Shown beside Connect while the hooks' program is a problem.
    QAbstractButton* toolDisconnectButton(AgentTool tool) const { return rows_.at(tool).disconnect; }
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
        QAbstractButton* disconnect = nullptr;
        QLabel* notInstalled = nullptr;
    };

    void act(AgentTool tool);
    void disconnectTool(AgentTool tool);
    void modelChanged();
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
