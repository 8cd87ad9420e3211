// The settings window's iPhone, Agents and Alerts pages and the phone's
// controls as widgets over the application's real services: the agents'
// configuration folders, the alert store, the launcher and the shortcuts
// runner, with pictures of each in light and dark under <build>/screenshots.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGraphicsOpacityEffect>
#include <QIcon>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QStyleFactory>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "Agents/AgentDataAccess.h"
#include "Alerts/AlertSettingsStore.h"
#include "Controls/AppLauncher.h"
#include "Controls/ShortcutsRunner.h"
#include "HookInstaller.h"
#include "MenuBar/StatusProviders.h"
#include "Settings/Panes/AgentsPane.h"
#include "Settings/Panes/AlertsPane.h"
#include "Settings/Panes/IPhonePane.h"
#include "Settings/Panes/PhoneControlsSettings.h"
#include "Settings/Panes/WalkAwayCalibrationSheet.h"
#include "TempDataHome.h"
#include "memory/MemoryDefaults.h"
#include "memory/MemoryDesktopNotifier.h"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The pictures are drawn in one style, whatever the machine's default.
QStyle* fusion() {
    if (QIcon::themeName().isEmpty() || QIcon::themeName() == "hicolor") QIcon::setThemeName("Adwaita");
    if (QApplication::style()->name() != "fusion") QApplication::setStyle("Fusion");
    return QApplication::style();
}

QPalette lightPalette() {
    return fusion()->standardPalette();
}

QPalette darkPalette() {
    QPalette p = lightPalette();
    const QColor window(40, 40, 42), base(30, 30, 32), text(232, 232, 234), secondary(150, 150, 155);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::Button, QColor(58, 58, 62));
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::PlaceholderText, secondary);
    p.setColor(QPalette::Mid, QColor(70, 70, 74));
    p.setColor(QPalette::Midlight, QColor(64, 64, 68));
    p.setColor(QPalette::Light, QColor(80, 80, 84));
    p.setColor(QPalette::Dark, QColor(20, 20, 22));
    p.setColor(QPalette::Highlight, QColor(10, 132, 255));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, secondary);
    p.setColor(QPalette::Disabled, QPalette::WindowText, secondary);
    p.setColor(QPalette::Disabled, QPalette::Text, secondary);
    return p;
}

// Saves the widget drawn in light and in dark as <name>-light.png and
// <name>-dark.png.
void shoot(QWidget& widget, const std::string& name) {
    const fs::path dir = TARNWICK_SCREENSHOT_DIR;
    fs::create_directories(dir);
    fusion();
    for (const auto& [suffix, palette] : {std::pair{"light", lightPalette()}, std::pair{"dark", darkPalette()}}) {
        widget.setPalette(palette);
        widget.setAutoFillBackground(true);
        // A form is shown whole, not only what the window would show of it.
        int height = widget.sizeHint().height();
        if (auto* scroll = qobject_cast<QScrollArea*>(&widget)) height = scroll->widget()->sizeHint().height() + 4;
        widget.resize(720, std::max(height, 120));
        QApplication::processEvents();
        const fs::path file = dir / ("settings-" + name + "-" + suffix + ".png");
        ASSERT_TRUE(widget.grab().save(QString::fromStdString(file.string()), "PNG")) << file;
    }
}

// ------------------------------------------------------------------ Agents

class EnvVar {
public:
    EnvVar(const char* name, const std::string& value) : name_(name) {
        if (const char* v = ::getenv(name)) old_ = v;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvVar() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

class AgentsPaneTest : public TempDataHome {
protected:
    void SetUp() override {
        TempDataHome::SetUp();
        fusion();
        claude = root() / "claude";
        codex = root() / "codex";
        claudeEnv.emplace("CLAUDE_CONFIG_DIR", claude.string());
        codexEnv.emplace("CODEX_HOME", codex.string());
        fs::create_directories(claude);
        helper = root() / "bin" / "tarnwick-hook";
        put(helper, "#!/bin/sh\nexit 0\n");
        ::chmod(helper.c_str(), 0755);
    }
    void TearDown() override {
        claudeEnv.reset();
        codexEnv.reset();
        TempDataHome::TearDown();
    }

    std::unique_ptr<AgentsPane> makePane(const fs::path& helperPath) {
        AgentsPane::Sources s{access,
                              (root() / "agents.sock").string(),
                              helperPath.string(),
                              agents,
                              alerts,
                              [this] { return stubs.sendApprovalsToPhone(); },
                              [this](bool on) { stubs.setSendApprovalsToPhone(on); }};
        auto pane = std::make_unique<AgentsPane>(std::move(s));
        pane->resize(720, 700);
        pane->show();
        return pane;
    }

    static double opacity(QWidget* w) { return static_cast<QGraphicsOpacityEffect*>(w->graphicsEffect())->opacity(); }

    fs::path claude, codex, helper;
    std::optional<EnvVar> claudeEnv, codexEnv;
    AgentDataAccess access;
    StubAgentStatusProvider agents;
    MemoryDefaults defaults;
    AlertSettingsStore alerts{defaults};
    SettingsStubs stubs;
};

TEST_F(AgentsPaneTest, ConnectInstallsTheHookAndDisconnectRemovesIt) {
    auto pane = makePane(helper);
    auto* claudeButton = pane->toolButton(AgentTool::claudeCode);
    EXPECT_EQ(pane->toolLabel(AgentTool::claudeCode)->subtitle()->text(), "Found on this Mac");
    EXPECT_EQ(claudeButton->text(), "Connect");
    EXPECT_TRUE(claudeButton->isEnabled());
    EXPECT_DOUBLE_EQ(opacity(pane->toolRow(AgentTool::claudeCode)), 1.0);
    // No Codex folder: not installed, dimmed, nothing to press.
    EXPECT_EQ(pane->toolLabel(AgentTool::codex)->subtitle()->text(), "Not found on this Mac.");
    EXPECT_FALSE(pane->toolButton(AgentTool::codex)->isVisible());
    EXPECT_DOUBLE_EQ(opacity(pane->toolRow(AgentTool::codex)), 0.7);
    shoot(*pane, "agents");

    QTest::mouseClick(claudeButton, Qt::LeftButton);
    EXPECT_EQ(pane->toolLabel(AgentTool::claudeCode)->subtitle()->text(), "Hooks installed");
    EXPECT_EQ(claudeButton->text(), "Disconnect");
    const std::string settings = contents(claude / "settings.json");
    EXPECT_NE(settings.find(helper.string()), std::string::npos);
    EXPECT_NE(settings.find("agents.sock"), std::string::npos);
    EXPECT_EQ(pane->toolsFooter()->text().toStdString(), AgentsPanePresenter::kExplanation);
    shoot(*pane, "agents-connected");

    QTest::mouseClick(claudeButton, Qt::LeftButton);
    EXPECT_EQ(pane->toolLabel(AgentTool::claudeCode)->subtitle()->text(), "Found on this Mac");
    EXPECT_FALSE(HookInstaller::isClaudeConnected(claude));
}

TEST_F(AgentsPaneTest, FailuresBecomeTheFooterAndASuccessRestoresTheExplanation) {
    {
        // Without the hook program there is nothing to connect.
        auto pane = makePane(root() / "bin" / "missing-hook");
        EXPECT_EQ(pane->toolLabel(AgentTool::claudeCode)->subtitle()->text(),
                  "Found, but this build has no hook helper");
        EXPECT_FALSE(pane->toolButton(AgentTool::claudeCode)->isEnabled());
        pane->model().connect(AgentTool::claudeCode);
        pane->update();
        EXPECT_EQ(pane->toolsFooter()->text(), "Couldn\u2019t change the hook: helperMissing");
    }
    auto pane = makePane(helper);
    // Something that is not a folder where Codex keeps its home.
    put(codex, "not a folder");
    pane->model().disconnect(AgentTool::codex);
    pane->update();
    EXPECT_EQ(pane->toolsFooter()->text(), "Couldn\u2019t change the hook: noAccess");
    // A settings file that is not JSON is never replaced.
    put(claude / "settings.json", "{ not json");
    QTest::mouseClick(pane->toolButton(AgentTool::claudeCode), Qt::LeftButton);
    EXPECT_TRUE(pane->toolsFooter()->text().startsWith("Couldn\u2019t change the hook: unreadable configuration"))
        << pane->toolsFooter()->text().toStdString();
    EXPECT_EQ(contents(claude / "settings.json"), "{ not json");
    shoot(*pane, "agents-error");

    fs::remove(claude / "settings.json");
    QTest::mouseClick(pane->toolButton(AgentTool::claudeCode), Qt::LeftButton);
    EXPECT_EQ(pane->toolsFooter()->text().toStdString(), AgentsPanePresenter::kExplanation);
    // Another visit to the page starts without the last error.
    pane->model().disconnect(AgentTool::codex);
    pane->update();
    EXPECT_EQ(pane->toolsFooter()->text(), "Couldn\u2019t change the hook: noAccess");
    pane->hide();
    pane->show();
    EXPECT_EQ(pane->toolsFooter()->text().toStdString(), AgentsPanePresenter::kExplanation);
}

TEST_F(AgentsPaneTest, AHugeFileOrAFifoReadsAsNotConnectedWithoutBeingRead) {
    // 100 MB that is never read: only its size is looked at.
    {
        std::ofstream(claude / "settings.json").close();
        ASSERT_EQ(::truncate((claude / "settings.json").c_str(), 100 << 20), 0);
    }
    fs::create_directories(codex);
    // No writer ever opens it: a blocking read would hang here.
    ASSERT_EQ(::mkfifo((codex / "hooks.json").c_str(), 0600), 0);
    auto pane = makePane(helper);
    EXPECT_EQ(pane->toolLabel(AgentTool::claudeCode)->subtitle()->text(), "Found on this Mac");
    EXPECT_EQ(pane->toolLabel(AgentTool::codex)->subtitle()->text(), "Found on this Mac");
    EXPECT_EQ(pane->model().statuses().at(AgentTool::codex), AgentsPanePresenter::ConnectionStatus::available);
}

TEST_F(AgentsPaneTest, SessionsSwitchesAndTheUsageAlert) {
    auto pane = makePane(helper);
    EXPECT_EQ(pane->sessions()->text(), "None running");
    AgentStatus a;
    a.id = "claudeCode:1";
    a.state = AgentStatus::State::running;
    AgentStatus b = a, c = a;
    b.id = "claudeCode:2";
    b.state = AgentStatus::State::needsApproval;
    c.id = "codex:3";
    c.state = AgentStatus::State::done;
    agents.setAgents({a, b, c});
    agents.setUsageWindows(
        {UsageWindow::make("claudeCode", "Claude Code", "fiveHour", 300, 61, std::chrono::system_clock::now() + 2h,
                           std::chrono::system_clock::now(), {}, {})});
    EXPECT_EQ(pane->sessions()->text(), "2 running");
    EXPECT_EQ(pane->view().usage.at(0).value, "61% used");

    // The stand-in switch starts on and keeps its value in memory only.
    EXPECT_TRUE(pane->sendApprovals()->isChecked());
    pane->sendApprovals()->click();
    EXPECT_FALSE(stubs.sendApprovalsToPhone());
    EXPECT_FALSE(defaults.value("companion.sendsApprovalsToPhone"));

    auto p = alerts.preferences();
    p.usageThresholdPercent = 75;
    alerts.setPreferences(p);
    EXPECT_EQ(pane->usageAlertLabel()->title()->text(), "Usage reaches 75% of a limit");
    // One flag, two pages.
    MemoryDesktopNotifier notifier;
    AlertsPane alertsPane(alerts, notifier);
    pane->usageAlert()->click();
    EXPECT_FALSE(alerts.preferences().enabled.contains(AlertKind::usageLimit));
    EXPECT_FALSE(alertsPane.toggle(AlertKind::usageLimit)->isChecked());
    alertsPane.toggle(AlertKind::usageLimit)->click();
    EXPECT_TRUE(pane->usageAlert()->isChecked());
    shoot(*pane, "agents-running");
}

// ------------------------------------------------------------------ Alerts

class AlertsPaneTest : public ::testing::Test {
protected:
    void SetUp() override { fusion(); }
    MemoryDefaults defaults;
    AlertSettingsStore store{defaults};
    MemoryDesktopNotifier notifier;
};

TEST_F(AlertsPaneTest, RowsPickersAndTheirLinesFollowTheStore) {
    AlertsPane pane(store, notifier);
    pane.resize(720, 900);
    pane.show();
    // Off rows show no pickers.
    EXPECT_FALSE(pane.toggle(AlertKind::lowBattery)->isChecked());
    EXPECT_FALSE(pane.pickers(AlertKind::lowBattery)[0]->isVisibleTo(&pane));
    ASSERT_EQ(pane.pickers(AlertKind::cpu).size(), 2u);
    EXPECT_TRUE(pane.pickers(AlertKind::cpu)[0]->isVisibleTo(&pane));
    EXPECT_EQ(pane.pickers(AlertKind::cpu)[0]->currentText(), "90%");
    EXPECT_EQ(pane.label(AlertKind::cpu)->subtitle()->text(), "Above 90% for 5 minutes.");
    shoot(pane, "alerts");

    // Picking "1 minute": the line follows and the store holds it.
    pane.pickers(AlertKind::cpu)[1]->setCurrentIndex(0);
    emit pane.pickers(AlertKind::cpu)[1]->activated(0);
    EXPECT_EQ(store.preferences().cpuMinutes, 1);
    EXPECT_EQ(pane.label(AlertKind::cpu)->subtitle()->text(), "Above 90% for 1 minute.");
    emit pane.pickers(AlertKind::thermal)[0]->activated(1);
    EXPECT_EQ(pane.label(AlertKind::thermal)->subtitle()->text(), "macOS reports its thermal state as Very hot.");
    // Switching a row off hides its pickers and keeps its values.
    pane.toggle(AlertKind::cpu)->click();
    EXPECT_FALSE(store.preferences().enabled.contains(AlertKind::cpu));
    EXPECT_FALSE(pane.pickers(AlertKind::cpu)[0]->isVisibleTo(&pane));
    pane.toggle(AlertKind::cpu)->click();
    EXPECT_EQ(pane.pickers(AlertKind::cpu)[1]->currentText(), "1 minute");
    emit pane.cooldown()->activated(3);
    EXPECT_EQ(store.preferences().cooldownMinutes, 120);
    pane.sendToPhone()->click();
    EXPECT_FALSE(store.preferences().sendToPhone);
    // Written whole to the defaults, as the alert engine reads it.
    AlertSettingsStore reread(defaults);
    EXPECT_EQ(reread.preferences(), store.preferences());
}

TEST_F(AlertsPaneTest, TheNotificationLineSaysWhenTheDesktopCannotShowThem) {
    notifier.authorized = false;
    {
        // Off when the page comes up: nothing is asked.
        auto p = store.preferences();
        p.showOnMac = false;
        store.setPreferences(p);
        AlertsPane pane(store, notifier);
        pane.show();
        QApplication::processEvents();
        EXPECT_EQ(pane.showOnMacLabel()->subtitle()->text(), "Only while the Mac is unlocked.");
        // Switching it on asks.
        pane.showOnMac()->click();
        EXPECT_TRUE(QTest::qWaitFor([&] { return pane.macNotificationsDenied(); }, 5000));
        EXPECT_EQ(pane.showOnMacLabel()->subtitle()->text(), "Notifications for Tarnwick are off in System Settings.");
        // Off again keeps what was found.
        pane.showOnMac()->click();
        EXPECT_TRUE(pane.macNotificationsDenied());
        pane.showOnMac()->click();
    }
    // On when the page comes up: asked at once.
    AlertsPane pane(store, notifier);
    pane.show();
    EXPECT_TRUE(QTest::qWaitFor([&] { return pane.macNotificationsDenied(); }, 5000));
    shoot(pane, "alerts-notifications-off");
    notifier.authorized = true;
    AlertsPane allowed(store, notifier);
    allowed.show();
    QApplication::processEvents();
    EXPECT_EQ(allowed.showOnMacLabel()->subtitle()->text(), "Only while the Mac is unlocked.");
}

}  // namespace
}  // namespace tarnwick::test
