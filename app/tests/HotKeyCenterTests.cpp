#include <gtest/gtest.h>

#include <QCoreApplication>

#include "HotKeys/HotKeyCenter.h"
#include "ShellTestSupport.h"

namespace tarnwick {
namespace {

class HotKeyCenterTest : public test::ShellTest {
protected:
    MemoryGlobalHotKeys keys;
    HotKeyCenter center{keys};
    std::vector<LockShortcut> fired;

    void registerList(std::vector<LockShortcut> list) {
        center.registerShortcuts(std::move(list), [this](const LockShortcut& s) { fired.push_back(s); });
    }
    static void runPendingTasks() { QCoreApplication::processEvents(); }
};

TEST_F(HotKeyCenterTest, TheDefaultShortcutRegistersControlOptionCommandL) {
    registerList(LockShortcut::defaultList());
    ASSERT_EQ(keys.registered().size(), 1u);
    const auto& r = keys.registered()[0];
    EXPECT_EQ(r.keyCode, 37u);
    EXPECT_EQ(r.modifiers, 0x1900u);
    EXPECT_EQ(r.signature, HotKeyCenter::kSignature);
    EXPECT_EQ(r.id, 0u);
    EXPECT_EQ(countLog("hotkey registered: ⌃⌥⌘L"), 1);
}

TEST_F(HotKeyCenterTest, UnsetShortcutsAreSkippedButKeepTheirNumber) {
    registerList({{-1, 0, ""}, {12, 0x20000, "Q"}});
    ASSERT_EQ(keys.registered().size(), 1u);
    EXPECT_EQ(keys.registered()[0].id, 1u);
    EXPECT_EQ(keys.registered()[0].modifiers, 0x200u) << "shift alone counts as a modifier";
    EXPECT_EQ(countLog("hotkey skipped: no modifier in shortcut"), 1);

    ASSERT_TRUE(keys.press(12, 0x200));
    EXPECT_TRUE(fired.empty()) << "the action runs in a later turn, not inside the system's dispatch";
    runPendingTasks();
    EXPECT_EQ(fired, (std::vector<LockShortcut>{{12, 0x20000, "Q"}}));
}

TEST_F(HotKeyCenterTest, ARefusedRegistrationIsLoggedAndTheOthersStillRegister) {
    keys.refuse(37, 0x1900, 10);
    registerList({LockShortcut::defaultShortcut(), {13, 0x100000, "W"}});
    EXPECT_EQ(countLog("hotkey register failed status=10 for ⌃⌥⌘L"), 1);
    EXPECT_EQ(center.registeredCount(), 1u);
    EXPECT_EQ(countLog("hotkey registered: ⌘W"), 1);
}

TEST_F(HotKeyCenterTest, SuspendUnregistersAndDropsPressesUntilResumed) {
    registerList(LockShortcut::defaultList());
    center.suspend();
    center.suspend();
    EXPECT_EQ(countLog("hotkey suspended"), 1);
    EXPECT_TRUE(keys.registered().empty());
    keys.deliver(HotKeyCenter::kSignature, 0);  // a press already queued
    runPendingTasks();
    EXPECT_TRUE(fired.empty());

    // A new list while suspended waits for resume.
    registerList({{13, 0x100000, "W"}});
    EXPECT_TRUE(keys.registered().empty());
    center.resume();
    EXPECT_EQ(countLog("hotkey resumed"), 1);
    ASSERT_EQ(keys.registered().size(), 1u);
    EXPECT_EQ(keys.registered()[0].keyCode, 13u);

    center.resume();
    EXPECT_EQ(countLog("hotkey resumed"), 1) << "resume when not suspended does nothing";
    EXPECT_EQ(keys.registered().size(), 1u);
    EXPECT_EQ(keys.handlersInstalled, 1) << "the handler is installed once";
}

TEST_F(HotKeyCenterTest, AStalePressForAReplacedListIsDropped) {
    registerList({LockShortcut::defaultShortcut(), {13, 0x100000, "W"}});
    registerList({});
    EXPECT_TRUE(keys.registered().empty());
    keys.deliver(HotKeyCenter::kSignature, 1);
    runPendingTasks();
    EXPECT_TRUE(fired.empty());
}

TEST(LockShortcut, JsonAndDisplayText) {
    auto q = lockShortcutFromJson(nlohmann::json::parse(R"({"keyCode":12,"modifiers":1048576,"label":"Q"})"));
    ASSERT_TRUE(q);
    EXPECT_EQ(*q, (LockShortcut{12, 0x100000, "Q"}));
    EXPECT_FALSE(lockShortcutFromJson(nlohmann::json::parse(R"({"keyCode":12,"modifiers":1048576})")));
    EXPECT_FALSE(lockShortcutFromJson(nlohmann::json::parse(R"({"keyCode":"12","modifiers":0,"label":""})")));

    struct Case {
        LockShortcut s;
        const char* text;
        bool set;
    };
    for (const auto& c :
         {Case{{37, 0x1C0000, "L"}, "⌃⌥⌘L", true}, Case{{1, 0x1E0000, "S"}, "⌃⌥⇧⌘S", true},
          Case{{1, 0x20000, "S"}, "⇧S", true}, Case{{-1, 0x100000, ""}, "⌘", false}, Case{{5, 0x1, "G"}, "G", false}}) {
        EXPECT_EQ(c.s.displayText(), c.text);
        EXPECT_EQ(c.s.isSet(), c.set) << c.text;
    }
}

}  // namespace
}  // namespace tarnwick
