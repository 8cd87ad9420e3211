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
#include <QLayout>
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
#include "DbusMock.h"
#include "EventLoopWait.h"
#include "HookInstaller.h"
#include "MenuBar/StatusProviders.h"
#include "Settings/Panes/AgentsPane.h"
#include "Settings/Panes/AlertsPane.h"
#include "Settings/Panes/IPhonePane.h"
#include "Settings/Panes/PhoneControlsSettings.h"
#include "Settings/Panes/SettingsPanes.h"
#include "Settings/Panes/WalkAwayCalibrationSheet.h"
#include "Settings/SettingsWindowController.h"
#include "ShellTestSupport.h"
#include "TempDataHome.h"
#include "TempFolder.h"
#include "linux/FreedesktopNotifier.h"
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

// The theme a test runs in: every test runs once light and once dark, with
// the palette set for the whole application before anything is built, as a
// desktop theme is.
const char* gTheme = "light";

void applyTheme(const char* theme) {
    gTheme = theme;
    fusion();
    QApplication::setPalette(std::string_view(theme) == "dark" ? darkPalette() : lightPalette());
}

class Themed : public ::testing::WithParamInterface<const char*> {};

std::string themeName(const ::testing::TestParamInfo<const char*>& info) {
    return info.param;
}

// Saves the widget drawn in the test's theme as settings-<name>-<theme>.png.
void shoot(QWidget& widget, const std::string& name) {
    const fs::path dir = TARNWICK_SCREENSHOT_DIR;
    fs::create_directories(dir);
    // A form is shown whole, not only what the window would show of it.
    int height = widget.sizeHint().height();
    if (auto* scroll = qobject_cast<QScrollArea*>(&widget)) {
        widget.resize(720, 4000);
        QApplication::processEvents();
        height = scroll->widget()->layout()->totalHeightForWidth(scroll->viewport()->width()) + 2;
    }
    widget.resize(720, std::max(height, 120));
    QApplication::processEvents();
    const fs::path file = dir / ("settings-" + name + "-" + gTheme + ".png");
    ASSERT_TRUE(widget.grab().save(QString::fromStdString(file.string()), "PNG")) << file;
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

class AgentsPaneTest : public TempDataHome, public Themed {
protected:
    void SetUp() override {
        TempDataHome::SetUp();
        applyTheme(GetParam());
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
        settle(*pane);
        return pane;
    }
    // The agents' files are read and written off the GUI thread: waits for
    // what was asked to arrive.
    static void settle(AgentsPane& pane) {
        EXPECT_TRUE(test::waitUntil([&] { return !pane.model().isBusy(); }));
    }
    static void click(AgentsPane& pane, AgentTool tool) {
        QTest::mouseClick(pane.toolButton(tool), Qt::LeftButton);
        settle(pane);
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

TEST_P(AgentsPaneTest, ConnectInstallsTheHookAndDisconnectRemovesIt) {
    auto pane = makePane(helper);
    auto* claudeButton = pane->toolButton(AgentTool::claudeCode);
    EXPECT_EQ(pane->toolLabel(AgentTool::claudeCode)->subtitleLabel()->text(), "Found on this Mac");
    EXPECT_EQ(claudeButton->text(), "Connect");
    EXPECT_TRUE(claudeButton->isEnabled());
    EXPECT_DOUBLE_EQ(opacity(pane->toolRow(AgentTool::claudeCode)), 1.0);
    // No Codex folder: not installed, dimmed, nothing to press.
    EXPECT_EQ(pane->toolLabel(AgentTool::codex)->subtitleLabel()->text(), "Not found on this Mac.");
    EXPECT_FALSE(pane->toolButton(AgentTool::codex)->isVisible());
    EXPECT_DOUBLE_EQ(opacity(pane->toolRow(AgentTool::codex)), 0.7);
    shoot(*pane, "agents");

    click(*pane, AgentTool::claudeCode);
    EXPECT_EQ(pane->toolLabel(AgentTool::claudeCode)->subtitleLabel()->text(), "Hooks installed");
    EXPECT_EQ(claudeButton->text(), "Disconnect");
    const std::string settings = contents(claude / "settings.json");
    EXPECT_NE(settings.find(helper.string()), std::string::npos);
    EXPECT_NE(settings.find("agents.sock"), std::string::npos);
    EXPECT_EQ(pane->toolsFooter()->text().toStdString(), AgentsPanePresenter::kExplanation);
    shoot(*pane, "agents-connected");

    click(*pane, AgentTool::claudeCode);
    EXPECT_EQ(pane->toolLabel(AgentTool::claudeCode)->subtitleLabel()->text(), "Found on this Mac");
    EXPECT_FALSE(HookInstaller::isClaudeConnected(claude));
}

TEST_P(AgentsPaneTest, FailuresBecomeTheFooterAndASuccessRestoresTheExplanation) {
    {
        // Without the hook program there is nothing to connect.
        auto pane = makePane(root() / "bin" / "missing-hook");
        EXPECT_EQ(pane->toolLabel(AgentTool::claudeCode)->subtitleLabel()->text(),
                  "Found, but this build has no hook helper");
        EXPECT_FALSE(pane->toolButton(AgentTool::claudeCode)->isEnabled());
        pane->model().connect(AgentTool::claudeCode);
        settle(*pane);
        EXPECT_EQ(pane->toolsFooter()->text(), "Couldn\u2019t change the hook: helperMissing");
    }
    auto pane = makePane(helper);
    // Something that is not a folder where Codex keeps its home.
    put(codex, "not a folder");
    pane->model().disconnect(AgentTool::codex);
    settle(*pane);
    EXPECT_EQ(pane->toolsFooter()->text(), "Couldn\u2019t change the hook: noAccess");
    // A settings file that is not JSON is never replaced.
    put(claude / "settings.json", "{ not json");
    click(*pane, AgentTool::claudeCode);
    EXPECT_TRUE(pane->toolsFooter()->text().startsWith("Couldn\u2019t change the hook: unreadable configuration"))
        << pane->toolsFooter()->text().toStdString();
    EXPECT_EQ(contents(claude / "settings.json"), "{ not json");
    shoot(*pane, "agents-error");

    fs::remove(claude / "settings.json");
    click(*pane, AgentTool::claudeCode);
    EXPECT_EQ(pane->toolsFooter()->text().toStdString(), AgentsPanePresenter::kExplanation);
    // Another visit to the page starts without the last error.
    pane->model().disconnect(AgentTool::codex);
    settle(*pane);
    EXPECT_EQ(pane->toolsFooter()->text(), "Couldn\u2019t change the hook: noAccess");
    pane->hide();
    pane->show();
    settle(*pane);
    EXPECT_EQ(pane->toolsFooter()->text().toStdString(), AgentsPanePresenter::kExplanation);
}

// The installed commands name the program by its absolute path: after the
// build folder is cleaned or moved, every agent event fails while the file
// still holds our hooks.
TEST_P(AgentsPaneTest, AHookProgramThatIsGoneIsSaidPlainlyAndConnectWritesTheCurrentOne) {
    const fs::path old = root() / "old-build" / "tarnwick-hook";
    put(old, "#!/bin/sh\nexit 0\n");
    ::chmod(old.c_str(), 0755);
    AgentConnections(access, (root() / "agents.sock").string(), old.string()).connect(AgentTool::claudeCode, true);
    auto pane = makePane(helper);
    EXPECT_EQ(pane->toolLabel(AgentTool::claudeCode)->subtitleLabel()->text(), "Hooks installed");

    struct Case {
        const char* what;
        std::function<void()> breakIt;
        std::string subtitle;
    };
    const Case cases[] = {
        {"not executable", [&] { ::chmod(old.c_str(), 0644); },
         "Hooks installed, but their program can\u2019t be run: " + old.string()},
        {"a folder in its place",
         [&] {
             fs::remove(old);
             fs::create_directories(old);
         },
         "Hooks installed, but their program can\u2019t be run: " + old.string()},
        {"removed", [&] { fs::remove_all(old.parent_path()); },
         "Hooks installed, but their program is missing: " + old.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.breakIt();
        pane->hide();
        pane->show();
        settle(*pane);
        EXPECT_EQ(pane->toolLabel(AgentTool::claudeCode)->subtitleLabel()->text().toStdString(), c.subtitle);
        EXPECT_EQ(pane->toolButton(AgentTool::claudeCode)->text(), "Connect");
        EXPECT_TRUE(pane->toolButton(AgentTool::claudeCode)->isEnabled());
    }
    shoot(*pane, "agents-program-missing");

    click(*pane, AgentTool::claudeCode);
    EXPECT_EQ(pane->toolLabel(AgentTool::claudeCode)->subtitleLabel()->text(), "Hooks installed");
    EXPECT_EQ(pane->toolButton(AgentTool::claudeCode)->text(), "Disconnect");
    const std::string settings = contents(claude / "settings.json");
    EXPECT_EQ(settings.find(old.string()), std::string::npos) << settings;
    EXPECT_EQ(HookInstaller::claudeInstallation(claude).programs, std::vector<std::string>{helper.string()});
}

TEST_P(AgentsPaneTest, AHugeFileOrAFifoReadsAsNotConnectedWithoutBeingRead) {
    // 100 MB that is never read: only its size is looked at.
    {
        std::ofstream(claude / "settings.json").close();
        ASSERT_EQ(::truncate((claude / "settings.json").c_str(), 100 << 20), 0);
    }
    fs::create_directories(codex);
    // No writer ever opens it: a blocking read would hang here.
    ASSERT_EQ(::mkfifo((codex / "hooks.json").c_str(), 0600), 0);
    auto pane = makePane(helper);
    EXPECT_EQ(pane->toolLabel(AgentTool::claudeCode)->subtitleLabel()->text(), "Found on this Mac");
    EXPECT_EQ(pane->toolLabel(AgentTool::codex)->subtitleLabel()->text(), "Found on this Mac");
    EXPECT_EQ(pane->model().statuses().at(AgentTool::codex), AgentsPanePresenter::ConnectionStatus::available);
}

TEST_P(AgentsPaneTest, SessionsSwitchesAndTheUsageAlert) {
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
    EXPECT_EQ(pane->usageAlertLabel()->titleLabel()->text(), "Usage reaches 75% of a limit");
    // A stored value the engine does not use reads as the one it alerts at.
    p.usageThresholdPercent = 130;
    alerts.setPreferences(p);
    EXPECT_EQ(pane->usageAlertLabel()->titleLabel()->text(), "Usage reaches 100% of a limit");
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

class AlertsPaneTest : public ::testing::Test, public Themed {
protected:
    void SetUp() override { applyTheme(GetParam()); }
    MemoryDefaults defaults;
    AlertSettingsStore store{defaults};
    MemoryDesktopNotifier notifier;
};

TEST_P(AlertsPaneTest, RowsPickersAndTheirLinesFollowTheStore) {
    AlertsPane pane(store, notifier);
    pane.resize(720, 900);
    pane.show();
    // Off rows show no pickers.
    EXPECT_FALSE(pane.toggle(AlertKind::lowBattery)->isChecked());
    EXPECT_FALSE(pane.pickers(AlertKind::lowBattery)[0]->isVisibleTo(&pane));
    ASSERT_EQ(pane.pickers(AlertKind::cpu).size(), 2u);
    EXPECT_TRUE(pane.pickers(AlertKind::cpu)[0]->isVisibleTo(&pane));
    EXPECT_EQ(pane.pickers(AlertKind::cpu)[0]->currentText(), "90%");
    EXPECT_EQ(pane.label(AlertKind::cpu)->subtitleLabel()->text(), "Above 90% for 5 minutes.");
    shoot(pane, "alerts");

    // Picking "1 minute": the line follows and the store holds it.
    pane.pickers(AlertKind::cpu)[1]->setCurrentIndex(0);
    emit pane.pickers(AlertKind::cpu)[1]->activated(0);
    EXPECT_EQ(store.preferences().cpuMinutes, 1);
    EXPECT_EQ(pane.label(AlertKind::cpu)->subtitleLabel()->text(), "Above 90% for 1 minute.");
    emit pane.pickers(AlertKind::thermal)[0]->activated(1);
    EXPECT_EQ(pane.label(AlertKind::thermal)->subtitleLabel()->text(), "macOS reports its thermal state as Very hot.");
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

TEST_P(AlertsPaneTest, TheNotificationLineSaysWhenTheDesktopCannotShowThem) {
    notifier.authorized = false;
    {
        // Off when the page comes up: nothing is asked.
        auto p = store.preferences();
        p.showOnMac = false;
        store.setPreferences(p);
        AlertsPane pane(store, notifier);
        pane.show();
        QApplication::processEvents();
        EXPECT_EQ(pane.showOnMacLabel()->subtitleLabel()->text(), "Only while the Mac is unlocked.");
        // Switching it on asks.
        pane.showOnMac()->click();
        EXPECT_TRUE(QTest::qWaitFor([&] { return pane.macNotificationsDenied(); }, 5000));
        EXPECT_EQ(pane.showOnMacLabel()->subtitleLabel()->text(),
                  "Notifications for Tarnwick are off in System Settings.");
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
    EXPECT_EQ(allowed.showOnMacLabel()->subtitleLabel()->text(), "Only while the Mac is unlocked.");
}

// A desktop that takes its time: the page is up and usable meanwhile, the
// line follows the answer when it comes, and one that comes after the page
// is gone does nothing.
TEST_P(AlertsPaneTest, TheNotificationCheckNeverHoldsThePageUp) {
    class Slow final : public DesktopNotifier {
    public:
        mutable std::vector<std::function<void(bool)>> asked;
        void post(const DesktopNotification&, Completion) override {}
        bool isAuthorized() const override {
            ADD_FAILURE() << "asked and waited for the answer";
            return true;
        }
        void checkAuthorized(std::function<void(bool)> done) const override { asked.push_back(std::move(done)); }
    } slow;
    {
        AlertsPane pane(store, slow);
        pane.show();
        QApplication::processEvents();
        ASSERT_EQ(slow.asked.size(), 1u);
        EXPECT_FALSE(pane.macNotificationsDenied());
        slow.asked.front()(false);
        EXPECT_TRUE(pane.macNotificationsDenied());
        EXPECT_EQ(pane.showOnMacLabel()->subtitleLabel()->text(),
                  "Notifications for Tarnwick are off in System Settings.");
        pane.showOnMac()->click();
        pane.showOnMac()->click();
        ASSERT_EQ(slow.asked.size(), 2u);
    }
    slow.asked.back()(true);  // the page is gone
}

TEST_P(AlertsPaneTest, TheDesktopsNotificationServiceDecidesTheLine) {
    test::TempFolder busFolder;
    test::PrivateBus bus(busFolder.path());
    if (!bus.start()) GTEST_SKIP() << "dbus-daemon could not be started";
    auto connection = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "settings-alerts");
    {
        FreedesktopNotifier desktop(connection);
        AlertsPane pane(store, desktop);
        pane.show();
        EXPECT_TRUE(QTest::qWaitFor([&] { return pane.macNotificationsDenied(); }, 10000));
        EXPECT_EQ(pane.showOnMacLabel()->subtitleLabel()->text(),
                  "Notifications for Tarnwick are off in System Settings.");
    }
    test::DbusMock daemon;
    ASSERT_TRUE(daemon.startTemplate(bus.address(), "notification_daemon", FreedesktopNotifier::kService,
                                     FreedesktopNotifier::kPath));
    {
        FreedesktopNotifier desktop(connection);
        AlertsPane pane(store, desktop);
        pane.show();
        QApplication::processEvents();
        QApplication::processEvents();
        EXPECT_FALSE(pane.macNotificationsDenied());
        EXPECT_EQ(pane.showOnMacLabel()->subtitleLabel()->text(), "Only while the Mac is unlocked.");
    }
    QDBusConnection::disconnectFromBus("settings-alerts");
}

// ------------------------------------------------------------------ phone controls

// A stand-in for the shortcuts tool: "list" prints the library, "list
// --folders" no folders.
constexpr const char* kShortcutsTool = R"(#!/bin/sh
[ "$1" = list ] && [ -z "$2" ] && printf 'Lights on\nMorning\n'
exit 0
)";

class PhoneControlsTest : public TempDataHome {
protected:
    void SetUp() override {
        TempDataHome::SetUp();
        fusion();
        dataDirs.emplace("XDG_DATA_DIRS", (root() / "none").string());
        for (int i = 1; i <= 9; ++i)
            put(entry(i), "[Desktop Entry]\nType=Application\nName=App " + std::to_string(i) +
                              "\nExec=true\nIcon=utilities-terminal\n");
        defaults.setValue(AppLauncher::kAppsKey, nlohmann::json::array());
        tool = root() / "tools" / "shortcuts";
        put(tool, kShortcutsTool);
        ::chmod(tool.c_str(), 0755);
    }
    void TearDown() override {
        dataDirs.reset();
        TempDataHome::TearDown();
    }
    fs::path entry(int i) { return dataHome() / "applications" / ("app" + std::to_string(i) + ".desktop"); }
    static void settle() {
        QApplication::processEvents();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    std::optional<EnvVar> dataDirs;
    MemoryDefaults defaults;
    fs::path tool;
};

TEST_F(PhoneControlsTest, AtMostEightAppsInTheOrderTheUserDrags) {
    AppLauncher launcher(defaults, [](int) { return std::optional<std::vector<std::string>>(); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return launcher.isLookedUp(); }, 5000));
    ShortcutsRunner runner(defaults, tool.string());
    PhoneControlsSettings controls(launcher, runner);
    controls.show();
    EXPECT_EQ(controls.appsLabel()->titleLabel()->text(), "No apps yet");
    EXPECT_TRUE(controls.addApps()->isEnabled());

    controls.chooseApps = [this] {
        std::vector<fs::path> all;
        for (int i = 1; i <= 9; ++i) all.push_back(entry(i));
        return all;
    };
    controls.addApps()->click();
    settle();
    ASSERT_EQ(launcher.apps().size(), 8u);
    EXPECT_EQ(controls.appList()->count(), 8);
    EXPECT_EQ(controls.appsLabel()->titleLabel()->text(), "8 of 8 apps");
    EXPECT_FALSE(controls.addApps()->isEnabled());
    EXPECT_EQ(controls.removeButton(1)->accessibleName(), "Remove App 2");

    controls.removeButton(1)->click();
    settle();
    EXPECT_EQ(controls.appsLabel()->titleLabel()->text(), "7 of 8 apps");
    EXPECT_TRUE(controls.addApps()->isEnabled());

    // A drag of the third row to the top.
    ASSERT_EQ(launcher.apps()[2].name, "App 4");
    ASSERT_TRUE(controls.appList()->model()->moveRow(QModelIndex(), 2, QModelIndex(), 0));
    settle();
    EXPECT_EQ(launcher.apps()[0].name, "App 4");
    EXPECT_EQ(launcher.apps()[1].name, "App 1");
    EXPECT_EQ(launcher.status().at(0).bundleID, "app4.desktop");
    EXPECT_EQ(defaults.value(AppLauncher::kAppsKey)->at(0), "app4.desktop");
    EXPECT_EQ(controls.appList()->item(0)->data(Qt::UserRole).toString(), "app4.desktop");
}

TEST_F(PhoneControlsTest, WithoutTheToolTheShortcutsSayUnavailable) {
    AppLauncher launcher(defaults, [](int) { return std::optional<std::vector<std::string>>(); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return launcher.isLookedUp(); }, 5000));
    ShortcutsRunner runner(defaults, (root() / "no-such-tool").string());
    PhoneControlsSettings controls(launcher, runner);
    controls.show();
    EXPECT_FALSE(controls.refreshButton()->isVisibleTo(&controls));
    EXPECT_FALSE(controls.shortcutsSection()->footer()->isVisibleTo(&controls));
    EXPECT_TRUE(controls.shortcutToggles().empty());
    EXPECT_EQ(controls.view().shortcutsTitle, "Not available in this version");
}

TEST_F(PhoneControlsTest, ExposedShortcutsKeepARowUntilUnticked) {
    AppLauncher launcher(defaults, [](int) { return std::optional<std::vector<std::string>>(); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return launcher.isLookedUp(); }, 5000));
    ShortcutsRunner runner(defaults, tool.string());
    runner.setExposed({"Gone", std::nullopt}, true);
    PhoneControlsSettings controls(launcher, runner);
    controls.show();
    settle();
    // Nothing is listed until asked for.
    EXPECT_TRUE(runner.library().empty());
    EXPECT_EQ(controls.refreshButton()->text(), "Show My Shortcuts");
    ASSERT_EQ(controls.shortcutToggles().size(), 1u);
    EXPECT_TRUE(controls.shortcutToggles()[0]->isChecked());
    EXPECT_EQ(controls.shortcutsLabel()->titleLabel()->text(), "1 shown on iPhone");

    controls.refreshButton()->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !runner.isLoadingLibrary() && !runner.library().empty(); }, 10000));
    settle();
    EXPECT_EQ(controls.refreshButton()->text(), "Refresh");
    EXPECT_TRUE(controls.refreshButton()->isEnabled());
    ASSERT_EQ(controls.shortcutToggles().size(), 3u);
    // The library first, then what is exposed but not in it.
    EXPECT_FALSE(controls.shortcutToggles()[0]->isChecked());
    controls.shortcutToggles()[0]->click();
    settle();
    EXPECT_TRUE(runner.isExposed("Lights on"));
    controls.shortcutToggles()[2]->click();
    settle();
    EXPECT_FALSE(runner.isExposed("Gone"));
    EXPECT_EQ(controls.shortcutToggles().size(), 2u);
    EXPECT_EQ(controls.shortcutsLabel()->titleLabel()->text(), "1 shown on iPhone");
}

// ------------------------------------------------------------------ iPhone

// A companion provider that keeps what it is told and counts the calls that
// have no value to show.
class RecordingCompanion final : public CompanionStatusProviding {
public:
    CompanionStatus companionStatus() const override { return status; }
    void set(const std::function<void(CompanionStatus&)>& change) {
        auto next = status;
        change(next);
        if (next == status) return;
        status = next;
        notifyObservers();
    }
    void setLockWhenWalkingAway(bool on) override {
        set([&](auto& s) { s.lockWhenWalkingAway = on; });
    }
    void setWalkAwayDistance(WalkAwayDistance d) override {
        set([&](auto& s) { s.walkAwayDistance = d; });
    }
    void setUnlockWithFaceID(bool on) override {
        set([&](auto& s) { s.unlockWithFaceID = on; });
    }
    void setWalkAwayHoldWhileActive(bool on) override {
        set([&](auto& s) { s.walkAwayHoldWhileActive = on; });
    }
    void setWalkAwayDelay(int seconds) override {
        set([&](auto& s) { s.walkAwayDelay = seconds; });
    }
    void recordWalkAwayCalibration() override {
        ++records;
        set([&](auto& s) { s.walkAwayCalibration = {WalkAwayCalibrationPhase::WalkingToSpot{now + 10s}}; });
    }
    void cancelWalkAwayCalibration() override {
        ++cancels;
        set([](auto& s) { s.walkAwayCalibration = {WalkAwayCalibrationPhase::Idle{}}; });
    }
    void beginPairing() override {}
    void cancelPairing() override {}
    void unpair() override {
        ++unpairs;
        set([](auto& s) {
            s.pairedDeviceName.reset();
            s.pairedAt.reset();
        });
    }
    void setPhase(WalkAwayCalibrationPhase phase) {
        set([&](auto& s) { s.walkAwayCalibration = std::move(phase); });
    }

    CompanionStatus status;
    Date now = Date{} + std::chrono::seconds(1772884800);
    int records = 0, cancels = 0, unpairs = 0;
};

class IPhonePaneTest : public TempDataHome, public Themed {
protected:
    void SetUp() override {
        TempDataHome::SetUp();
        applyTheme(GetParam());
    }
    std::unique_ptr<IPhonePane> makePane(AppLauncher* launcher = nullptr, ShortcutsRunner* runner = nullptr) {
        IPhonePane::Sources s{companion, [this] { ++pairRequests; }, launcher, runner,
                              [this] { return companion.now; }};
        auto pane = std::make_unique<IPhonePane>(std::move(s));
        pane->confirm = [this](const IPhonePanePresenter::Confirmation& c) {
            asked.push_back(c.message);
            return answer;
        };
        pane->resize(720, 900);
        pane->show();
        return pane;
    }
    void pair() {
        companion.set([&](CompanionStatus& s) {
            s.pairedDeviceName = "Rilka\u2019s iPhone";
            s.pairedAt = companion.now - 24h * 3;
            s.connection = CompanionConnection::connected(CompanionConnection::Transport::bluetooth);
            s.proximity = CompanionProximity::near;
            s.walkAwaySignal = -58;
            s.unlockWithFaceID = true;
        });
    }
    static std::vector<QString> texts(const std::vector<QAbstractButton*>& buttons) {
        std::vector<QString> out;
        for (auto* b : buttons) out.push_back(b->text());
        return out;
    }
    static void settle() {
        QApplication::processEvents();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    RecordingCompanion companion;
    int pairRequests = 0;
    bool answer = false;
    std::vector<std::string> asked;
};

TEST_P(IPhonePaneTest, WithoutAPhoneOnlyWhatNeedsOneIsDisabled) {
    companion.setLockWhenWalkingAway(true);
    auto pane = makePane();
    EXPECT_EQ(pane->pairingLabel()->titleLabel()->text(), "No iPhone paired");
    EXPECT_EQ(pane->pairingButton()->text(), "Pair iPhone\u2026");
    EXPECT_FALSE(pane->nowRow()->isVisibleTo(pane.get()));
    EXPECT_FALSE(pane->lockSpotButton()->isEnabled());
    EXPECT_FALSE(pane->forgetButton()->isEnabled());
    pane->pairingButton()->click();
    EXPECT_EQ(pairRequests, 1);

    // The settings still go to the provider.
    pane->unlockToggle()->click();
    EXPECT_TRUE(companion.status.unlockWithFaceID);
    pane->holdToggle()->click();
    EXPECT_FALSE(companion.status.walkAwayHoldWhileActive);
    EXPECT_EQ(texts(pane->distanceSegments()), (std::vector<QString>{"Near", "Medium", "Far"}));
    pane->distanceSegments()[2]->click();
    EXPECT_EQ(companion.status.walkAwayDistance, WalkAwayDistance::far);
    EXPECT_EQ(pane->delayPicker()->count(), 4);
    emit pane->delayPicker()->activated(2);
    EXPECT_EQ(companion.status.walkAwayDelay, 30);
    EXPECT_TRUE(
        pane->walkAwayFooter()->text().contains("weak for 30 seconds, or after your iPhone is unreachable for "
                                                "30 seconds"));
    emit pane->delayPicker()->activated(0);
    EXPECT_TRUE(
        pane->walkAwayFooter()->text().contains("weak for 5 seconds, or after your iPhone is unreachable for "
                                                "15 seconds"));
    shoot(*pane, "iphone-unpaired");
}

TEST_P(IPhonePaneTest, APairedPhoneItsStatusAndForgettingIt) {
    TempDataHome::put(dataHome() / "applications" / "files.desktop",
                      "[Desktop Entry]\nType=Application\nName=Files\nExec=true\nIcon=system-file-manager\n");
    MemoryDefaults defaults;
    defaults.setValue(AppLauncher::kAppsKey, nlohmann::json::array({"files.desktop"}));
    AppLauncher launcher(defaults, [](int) { return std::optional<std::vector<std::string>>(); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return launcher.isLookedUp(); }, 5000));
    ShortcutsRunner runner(defaults, (root() / "no-such-tool").string());
    pair();
    companion.set([&](CompanionStatus& s) {
        s.lockWhenWalkingAway = true;
        s.walkAwayActivity = WalkAwayActivity::plain(WalkAwayActivity::Plain::watching);
    });
    auto pane = makePane(&launcher, &runner);
    ASSERT_NE(pane->phoneControls(), nullptr);
    EXPECT_EQ(pane->pairingLabel()->titleLabel()->text(), "Rilka\u2019s iPhone");
    EXPECT_TRUE(pane->pairingLabel()->subtitleLabel()->text().endsWith(" \u00B7 Near"));
    EXPECT_TRUE(pane->pairingLabel()->subtitleLabel()->text().startsWith("paired "));
    EXPECT_TRUE(pane->nowRow()->isVisibleTo(pane.get()));
    EXPECT_EQ(pane->nowText()->text(), "On \u00B7 when your iPhone is about 3\u20135 m away");
    EXPECT_TRUE(pane->lockSpotButton()->isEnabled());

    // A recorded lock spot adds "Custom", last.
    companion.set([](CompanionStatus& s) {
        s.hasWalkAwayCalibration = true;
        s.walkAwayDistance = WalkAwayDistance::custom;
    });
    settle();
    EXPECT_EQ(texts(pane->distanceSegments()), (std::vector<QString>{"Near", "Medium", "Far", "Custom"}));
    EXPECT_TRUE(pane->distanceSegments()[3]->isChecked());
    shoot(*pane, "iphone-paired");

    // A countdown ticks in the "Now" row.
    companion.set([&](CompanionStatus& s) {
        s.proximity = CompanionProximity::away;
        s.walkAwayActivity = WalkAwayActivity::countingDown(companion.now + 9s);
    });
    EXPECT_EQ(pane->nowText()->text(), "iPhone away \u00B7 locking in 0:09");

    answer = false;
    pane->pairingButton()->click();
    EXPECT_EQ(asked.back(), "Unpair Rilka\u2019s iPhone?");
    EXPECT_EQ(companion.unpairs, 0);
    pane->forgetButton()->click();
    EXPECT_EQ(asked.back(), "Forget all devices?");
    EXPECT_EQ(companion.unpairs, 0);
    answer = true;
    pane->forgetButton()->click();
    EXPECT_EQ(companion.unpairs, 1);
    EXPECT_EQ(pane->pairingLabel()->titleLabel()->text(), "No iPhone paired");
}

TEST_P(IPhonePaneTest, EveryWayOfClosingTheLockSpotSheetCancelsTheRecording) {
    pair();
    using Phase = WalkAwayCalibrationPhase;
    struct Case {
        const char* name;
        std::optional<Phase> phase;  // set after opening
        std::function<void(WalkAwayCalibrationSheet&)> dismiss;
    };
    const std::vector<Case> cases{
        {"cancel button", Phase{Phase::Recording{companion.now + 4s}},
         [](auto& sheet) { sheet.bottomButton()->click(); }},
        {"done button", Phase{Phase::Finished{-70, -62}}, [](auto& sheet) { sheet.bottomButton()->click(); }},
        {"escape", Phase{Phase::WalkingToSpot{companion.now + 8s}},
         [](auto& sheet) { QTest::keyClick(&sheet, Qt::Key_Escape); }},
        {"window closed", Phase{Phase::Failed{"Too few readings there."}}, [](auto& sheet) { sheet.close(); }},
        {"at once", std::nullopt, [](auto& sheet) { sheet.reject(); }},
    };
    auto pane = makePane();
    for (const auto& c : cases) {
        companion.cancels = 0;
        pane->lockSpotButton()->click();
        ASSERT_TRUE(pane->isCalibrating()) << c.name;
        auto* sheet = pane->sheet();
        EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
        if (c.phase) companion.setPhase(*c.phase);
        c.dismiss(*sheet);
        settle();
        EXPECT_FALSE(pane->isCalibrating()) << c.name;
        EXPECT_GE(companion.cancels, 1) << c.name;
        EXPECT_TRUE(companion.status.walkAwayCalibration.as<Phase::Idle>()) << c.name;
    }
    // The page going away with the sheet up cancels too.
    pane->lockSpotButton()->click();
    companion.setPhase(Phase{Phase::Recording{companion.now + 4s}});
    companion.cancels = 0;
    pane.reset();
    EXPECT_EQ(companion.cancels, 1);
}

TEST_P(IPhonePaneTest, TheSheetFollowsThePhaseAndCountsDown) {
    using Phase = WalkAwayCalibrationPhase;
    pair();
    auto pane = makePane();
    pane->lockSpotButton()->click();
    auto* sheet = pane->sheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->actionButton()->text(), "Set");
    EXPECT_EQ(sheet->bottomButton()->text(), "Cancel");
    shoot(*sheet, "lockspot-idle");
    // Return presses "Set"; the sheet stays.
    sheet->activateWindow();
    QTest::keyClick(sheet, Qt::Key_Return);
    EXPECT_EQ(companion.records, 1);
    EXPECT_TRUE(pane->isCalibrating());
    EXPECT_EQ(sheet->label()->text(), "Walk to the spot\u2026 recording starts in 0:10");
    EXPECT_FALSE(sheet->actionButton()->isVisibleTo(sheet));
    EXPECT_TRUE(sheet->isTicking());
    companion.now += 3s;
    sheet->tick();
    EXPECT_EQ(sheet->label()->text(), "Walk to the spot\u2026 recording starts in 0:07");
    shoot(*sheet, "lockspot-walking");

    companion.setPhase(Phase{Phase::Recording{companion.now + 6s}});
    EXPECT_EQ(sheet->label()->text(), "Recording\u2026 0:06");
    EXPECT_EQ(sheet->secondary()->text(), "Stand still until the second sound.");
    shoot(*sheet, "lockspot-recording");
    companion.now += 10s;
    sheet->tick();
    EXPECT_EQ(sheet->label()->text(), "Recording\u2026 0:00");

    companion.setPhase(
        Phase{Phase::Failed{"That spot reads -52 dBm, as strong as your desk. Walk further away and try "
                            "again, or use Near."}});
    EXPECT_FALSE(sheet->isTicking());
    EXPECT_EQ(sheet->actionButton()->text(), "Try Again");
    // No button of a failed recording answers Return.
    QTest::keyClick(sheet, Qt::Key_Return);
    EXPECT_EQ(companion.records, 1);
    EXPECT_EQ(sheet->width(), 380);
    shoot(*sheet, "lockspot-failed");
    sheet->actionButton()->click();
    EXPECT_EQ(companion.records, 2);

    companion.setPhase(Phase{Phase::Finished{-70, -62}});
    EXPECT_EQ(sheet->bottomButton()->text(), "Done");
    EXPECT_EQ(sheet->secondary()->text(),
              "Locks when the signal stays below \u221270 dBm, counts your iPhone as back from \u221262 dBm.");
    shoot(*sheet, "lockspot-finished");
}

// ------------------------------------------------------------------ the window

class SettingsWindowPanesTest : public ShellTest, public Themed {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        applyTheme(GetParam());
    }
};

TEST_P(SettingsWindowPanesTest, EachPaneOpensItsPageInTheWindow) {
    StubCompanionStatusProvider companion(true);
    auto& svc = *services;
    SettingsWindowController::PaneFactories factories;
    addSettingsPanes(factories, {
                                    .companion = [&]() -> CompanionStatusProviding& { return companion; },
                                    .agentBridge = svc.agentBridge,
                                    .alerts = svc.alertSettings,
                                    .notifier = *svc.platform->notifier,
                                    .launcher = svc.launcher,
                                    .shortcuts = svc.shortcuts,
                                    .helperPath = (root() / "no-hook").string(),
                                    .sendsApprovalsToPhone = {},
                                    .setSendsApprovalsToPhone = {},
                                });
    int pairings = 0;
    SettingsModel::Callbacks callbacks;
    callbacks.onPairIPhone = [&] { ++pairings; };
    auto model = std::make_unique<SettingsModel>(svc.settings, svc.notifications, std::move(callbacks),
                                                 SettingsModel::Environment{});
    SettingsWindowController window(std::move(model), svc.hotKeys, std::move(factories));
    struct Case {
        SettingsModel::Pane pane;
        const char* title;
        std::function<bool(QWidget*)> isPage;
    };
    const Case cases[] = {
        {SettingsModel::Pane::iphone, "iPhone", [](QWidget* w) { return dynamic_cast<IPhonePane*>(w) != nullptr; }},
        {SettingsModel::Pane::agents, "Agents", [](QWidget* w) { return dynamic_cast<AgentsPane*>(w) != nullptr; }},
        {SettingsModel::Pane::alerts, "Alerts", [](QWidget* w) { return dynamic_cast<AlertsPane*>(w) != nullptr; }},
    };
    auto* w = window.window();
    w->resize(SettingsWindowController::kContentSize);
    for (const auto& c : cases) {
        window.show(c.pane);
        QApplication::processEvents();
        EXPECT_EQ(w->windowTitle(), c.title);
        ASSERT_TRUE(c.isPage(window.currentPane())) << c.title;
        const fs::path file =
            fs::path(TARNWICK_SCREENSHOT_DIR) /
            ("settings-window-" + std::string(SettingsModel::rawValue(c.pane)) + "-" + gTheme + ".png");
        ASSERT_TRUE(w->grab().save(QString::fromStdString(file.string()), "PNG")) << file;
    }
    // The demo phone is paired: "Unpair…" asks; the pair button of an
    // unpaired provider reaches the model's action.
    window.show(SettingsModel::Pane::iphone);
    auto* pane = dynamic_cast<IPhonePane*>(window.currentPane());
    ASSERT_NE(pane, nullptr);
    EXPECT_EQ(pane->pairingButton()->text(), "Unpair\u2026");
    companion.unpair();
    EXPECT_EQ(pane->pairingButton()->text(), "Pair iPhone\u2026");
    pane->pairingButton()->click();
    EXPECT_EQ(pairings, 1);

    // The Agents page stays open while Claude Code is connected from
    // elsewhere; raising the window again (a second launch does) shows it.
    window.show(SettingsModel::Pane::agents);
    auto* agents = dynamic_cast<AgentsPane*>(window.currentPane());
    ASSERT_NE(agents, nullptr);
    const auto claudeRow = [&] { return agents->view().tools.at(0).subtitle; };
    ASSERT_TRUE(test::waitUntil([&] { return agents->model().hasStatuses() && !agents->model().isBusy(); }));
    ASSERT_NE(claudeRow(), "Hooks installed");
    const fs::path helper = root() / "bin" / "tarnwick-hook";
    put(helper, "#!/bin/sh\nexit 0\n");
    ::chmod(helper.c_str(), 0755);
    fs::create_directories(root() / "home" / ".claude");
    AgentConnections(svc.agentBridge.dataAccess(), svc.agentBridge.socketPath(), helper.string())
        .connect(AgentTool::claudeCode, false);
    window.show(SettingsModel::Pane::agents);
    EXPECT_EQ(window.currentPane(), agents) << "the same page, not a new one";
    EXPECT_TRUE(test::waitUntil([&] { return !agents->model().isBusy() && claudeRow() == "Hooks installed"; }))
        << claudeRow();
}

INSTANTIATE_TEST_SUITE_P(Themes, AgentsPaneTest, ::testing::Values("light", "dark"), themeName);
INSTANTIATE_TEST_SUITE_P(Themes, AlertsPaneTest, ::testing::Values("light", "dark"), themeName);
INSTANTIATE_TEST_SUITE_P(Themes, IPhonePaneTest, ::testing::Values("light", "dark"), themeName);
INSTANTIATE_TEST_SUITE_P(Themes, SettingsWindowPanesTest, ::testing::Values("light", "dark"), themeName);
}  // namespace
}  // namespace tarnwick::test
