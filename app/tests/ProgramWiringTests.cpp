// The program as its users start it, through its own composition root: the
// probe (ProgramProbe.cpp) is the program with a report in the log once
// launching is done. No display (the offscreen platform); its own session
// bus with a real Secret Service; no system bus, so no BlueZ.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "App/Changelog.h"
#include "ChildProcesses.h"
#include "CompanionTestPhone.h"
#include "PipedProcess.h"
#include "SecretServiceDaemon.h"
#include "Storage/SupportFolder.h"
#include "TempDataHome.h"
#include "XdgPaths.h"
#include "linux/FileDefaults.h"
#include "linux/LibsecretStore.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

class ProgramWiringTest : public test::TempDataHome {
protected:
    void SetUp() override {
        TempDataHome::SetUp();
        std::filesystem::create_directories(root() / "bus");
        bus = std::make_unique<test::PrivateBus>(root() / "bus");
        ASSERT_TRUE(bus->start());
        keyring = std::make_unique<test::SecretServiceDaemon>(root() / "keyring", bus->address());
        ASSERT_TRUE(keyring->start(std::string("keyring password")));
    }
    void TearDown() override {
        program.reset();
        keyring.reset();
        bus.reset();
        TempDataHome::TearDown();
    }

    std::filesystem::path configHome() const { return root() / "config"; }

    void start() {
        program = std::make_unique<test::PipedProcess>(std::vector<std::string>{TARNWICK_PROGRAM_PROBE_PATH},
                                                       std::vector<std::string>{
                                                           "HOME=" + (root() / "home").string(),
                                                           "XDG_DATA_HOME=" + dataHome().string(),
                                                           "XDG_CONFIG_HOME=" + configHome().string(),
                                                           "QT_QPA_PLATFORM=offscreen",
                                                           "DISPLAY=",
                                                           "DBUS_SESSION_BUS_ADDRESS=" + bus->address(),
                                                           "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent",
                                                       });
        ASSERT_GT(program->pid(), 0);
    }
    // Quits it as the user manager does, and waits for its end.
    void quit() {
        ::kill(program->pid(), SIGTERM);
        const test::ProcessResult r = program->waitFor();
        EXPECT_EQ(r.exitCode, 0) << r.err;
        program.reset();
    }

    static std::vector<std::string> probeLines(const std::string& prefix) {
        std::vector<std::string> out;
        std::ifstream in(SupportFolder::path() / "tarnwick.log");
        for (std::string line; std::getline(in, line);) {
            const auto at = line.find("] probe: " + prefix);
            if (at != std::string::npos) out.push_back(line.substr(at + 9 + prefix.size()));
        }
        return out;
    }
    static std::string joined(const std::vector<std::string>& lines) {
        std::string out;
        for (const auto& l : lines) out += "\n  " + l;
        return out;
    }
    // Waits for `done`; a busy machine may take long to get there.
    static bool eventually(const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + 90s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    std::unique_ptr<test::PrivateBus> bus;
    std::unique_ptr<test::SecretServiceDaemon> keyring;
    std::unique_ptr<test::PipedProcess> program;
};

// The settings show the version the program was built as, and the newest
// release notes are that release's.
TEST_F(ProgramWiringTest, TheProgramShowsTheVersionOfItsNewestReleaseNotes) {
    start();
    ASSERT_TRUE(eventually([] { return !probeLines("version ").empty(); }));
    EXPECT_EQ(probeLines("version ").front(), Changelog::entries().front().version);
    quit();
}

// A machine without BlueZ and a paired phone that is not near: the phone
// section says Bluetooth cannot be used, with walk-away off (as a first run
// has it) and on (stored by an earlier run); with it on, walk-away says why
// it waits.
TEST_F(ProgramWiringTest, WithoutBluezThePhonePanelSectionSaysBluetoothCannotBeUsed) {
    ASSERT_TRUE(test::passesOnBus(bus->address(), [] {
        LibsecretStore store;
        test::pairedPhoneIn(store);
    }));
    for (const bool walkAway : {false, true}) {
        SCOPED_TRACE(walkAway ? "walk-away on" : "walk-away off");
        if (walkAway) {
            // Where the program keeps its settings under that configuration folder.
            FileDefaults defaults(configHome() / xdg::kAppIdentifier / "defaults.json");
            defaults.setBool("companion.lockWhenWalkingAway", true);
            defaults.flush();
        }
        const std::string expected = "Tarnwick can\u2019t use Bluetooth | " +
                                     std::string(walkAway ? "Paused: Tarnwick has no Bluetooth access"
                                                          : "When your iPhone is about 3\u20135 m away");
        start();
        const auto shows = [&] {
            const auto lines = probeLines("phone section: ");
            return !lines.empty() && lines.back() == expected;
        };
        EXPECT_TRUE(eventually(shows)) << "the section showed:" << joined(probeLines("phone section: "));
        quit();
        std::filesystem::remove(SupportFolder::path() / "tarnwick.log");
    }
}

}  // namespace
}  // namespace tarnwick
