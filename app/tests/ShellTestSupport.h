#pragma once
// Shared set-up of the shell tests: a fixture that points the support folder
// at a fresh temporary folder and builds, for each test, a fresh in-memory
// platform and a fresh set of the application's services, wired as the
// program's composition root wires them. The offscreen Qt application is made
// once for the process (ShellTestMain).

#include <QCoreApplication>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Agents/AgentBridge.h"
#include "Alerts/AlertMonitor.h"
#include "Alerts/AlertSettingsStore.h"
#include "App/AppServices.h"
#include "App/UpdaterController.h"
#include "Controls/AppLauncher.h"
#include "Controls/DisplayDimmer.h"
#include "Controls/RemoteInputController.h"
#include "Controls/ShortcutsRunner.h"
#include "Controls/SystemAudio.h"
#include "HotKeys/HotKeyCenter.h"
#include "Logging/AppLog.h"
#include "Metrics/MetricsSampler.h"
#include "Platform.h"
#include "Power/KeepAwakeController.h"
#include "Power/SleepHelperClient.h"
#include "Settings/AppSettings.h"
#include "Settings/NotificationCenter.h"
#include "TempDataHome.h"
#include "memory/MemoryDefaults.h"
#include "memory/MemoryGlobalHotKeys.h"
#include "memory/MemoryLoginItem.h"
#include "memory/MemoryOwnerAuthenticator.h"
#include "memory/MemoryPowerAssertions.h"
#include "memory/MemorySessionLock.h"
#include "memory/MemorySystemMetrics.h"

namespace tarnwick::test {

// One test's platform and services. Members are built in order and destroyed
// in reverse, so the platform outlives every service over it.
struct TestServices {
    std::unique_ptr<Platform> platform = makeMemoryPlatform();
    NotificationCenter notifications;
    AppSettings settings{*platform->defaults, *platform->loginItem};
    HotKeyCenter hotKeys{*platform->hotKeys};
    UpdaterController updater;
    MetricsSampler metrics{std::make_unique<MemorySystemMetrics>()};
    SystemAudio audio{*platform->sound};
    DisplayDimmer dimmer{*platform->defaults, *platform->gamma, *platform->wake};
    AppLauncher launcher{*platform->defaults, platform->favouriteApps};
    ShortcutsRunner shortcuts{*platform->defaults};
    MemoryOwnerAuthenticator ownerAuth;
    AgentBridge agentBridge{ownerAuth};
    SleepHelperClient sleepHelper{*platform->sleepHelper};
    // No battery, no heat: the machine running the tests must not decide them.
    KeepAwakeController keepAwake{*platform->defaults, *platform->power,       sleepHelper,
                                  *platform->userIdle, *platform->systemSleep, noReadings()};
    RemoteInputController remoteInput;
    AlertSettingsStore alertSettings{*platform->defaults};

    static KeepAwakeController::Readings noReadings() {
        KeepAwakeController::Readings r;
        r.battery = [] { return std::optional<BatteryReading>(); };
        r.thermal = [] { return StatusMetrics::Thermal::nominal; };
        return r;
    }

    TestServices() : TestServices(makeMemoryPlatform()) {}
    // Over a platform of the test's own (a store on disk, say).
    explicit TestServices(std::unique_ptr<Platform> own) : platform(std::move(own)) {
        keepAwake.activeAgents = [this] { return agentBridge.activeCount(); };
    }
    explicit TestServices(AgentBridge::Options bridge)
        : platform(makeMemoryPlatform()), agentBridge(ownerAuth, std::move(bridge)) {
        keepAwake.activeAgents = [this] { return agentBridge.activeCount(); };
    }
    TestServices(const TestServices&) = delete;
    TestServices& operator=(const TestServices&) = delete;

    AppServices refs() {
        return {
            .defaults = *platform->defaults,
            .sessionLock = *platform->sessionLock,
            .power = *platform->power,
            .notifier = *platform->notifier,
            .notifications = notifications,
            .settings = settings,
            .hotKeys = hotKeys,
            .updater = updater,
            .metrics = metrics,
            .audio = audio,
            .dimmer = dimmer,
            .launcher = launcher,
            .shortcuts = shortcuts,
            .keepAwake = keepAwake,
            .remoteInput = remoteInput,
            .agentBridge = agentBridge,
            .alertSettings = alertSettings,
        };
    }

    Defaults& defaults() { return *platform->defaults; }
    MemoryGlobalHotKeys& memoryHotKeys() { return static_cast<MemoryGlobalHotKeys&>(*platform->hotKeys); }
    MemorySessionLock& memorySessionLock() { return static_cast<MemorySessionLock&>(*platform->sessionLock); }
    MemoryPowerAssertions& memoryPower() { return static_cast<MemoryPowerAssertions&>(*platform->power); }
    MemoryLoginItem& memoryLoginItem() { return static_cast<MemoryLoginItem&>(*platform->loginItem); }
};

class ShellTest : public TempDataHome {
protected:
    void SetUp() override {
        TempDataHome::SetUp();
        services = std::make_unique<TestServices>();
    }
    void TearDown() override {
        services.reset();
        TempDataHome::TearDown();
    }

    std::unique_ptr<TestServices> services;

    // The log's lines, without their date prefix.
    static std::vector<std::string> logLines() {
        std::vector<std::string> out;
        std::ifstream in(AppLog::fileURL());
        for (std::string line; std::getline(in, line);) {
            auto pos = line.find("] ");
            out.push_back(pos == std::string::npos ? line : line.substr(pos + 2));
        }
        return out;
    }
    static int countLog(const std::string& text) {
        int n = 0;
        for (const auto& l : logLines()) n += l == text;
        return n;
    }
};

}  // namespace tarnwick::test
