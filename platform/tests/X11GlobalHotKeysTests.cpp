#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <initializer_list>
#include <vector>

// After Qt: the X11 headers define macros (Bool, Status) that break Qt's.
// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on

#include "KeyCodeTable.h"
#include "ChildProcesses.h"
#include "QtTestApplication.h"
#include "linux/X11GlobalHotKeys.h"

namespace tarnwick {
namespace {

constexpr std::uint32_t kSig = 0x5452574B;  // 'TRWK'
constexpr std::uint32_t kCtrlOptCmd = keycodes::kHotKeyControl | keycodes::kHotKeyOption | keycodes::kHotKeyCommand;

class X11HotKeys : public ::testing::Test {
protected:
    void SetUp() override {
        test::ensureQtApplication();
        if (!display_.start()) GTEST_SKIP() << "Xvfb could not be started";
        typist_ = XOpenDisplay(display_.name().c_str());
        ASSERT_NE(typist_, nullptr);
        hotKeys_ = std::make_unique<X11GlobalHotKeys>(display_.name());
        ASSERT_TRUE(hotKeys_->isAvailable());
        hotKeys_->installHandler([this](std::uint32_t sig, std::uint32_t id) {
            EXPECT_EQ(sig, kSig);
            pressed_.push_back(id);
        });
    }
    void TearDown() override {
        hotKeys_.reset();
        if (typist_ != nullptr) XCloseDisplay(typist_);
    }

    // Presses the keysyms in order, then releases them in reverse, as a person would.
    void type(std::initializer_list<KeySym> keys) {
        for (KeySym k : keys) XTestFakeKeyEvent(typist_, XKeysymToKeycode(typist_, k), True, 0);
        for (auto it = std::rbegin(keys); it != std::rend(keys); ++it)
            XTestFakeKeyEvent(typist_, XKeysymToKeycode(typist_, *it), False, 0);
        XFlush(typist_);
    }
    // Handles events until `count` presses arrived; the deadline only bounds a failure.
    void waitForPresses(std::size_t count) {
        QDeadlineTimer deadline(10000);
        while (pressed_.size() < count && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    }

    test::VirtualDisplay display_;
    Display* typist_ = nullptr;
    std::unique_ptr<X11GlobalHotKeys> hotKeys_;
    std::vector<std::uint32_t> pressed_;
};

TEST_F(X11HotKeys, ThePressedCombinationFiresWithItsNumberAlsoUnderCapsLock) {
    auto reg = hotKeys_->registerHotKey(keycodes::code(keycodes::Key::l), kCtrlOptCmd, kSig, 3);
    ASSERT_EQ(reg.status, GlobalHotKeys::kSuccess);

    type({XK_Control_L, XK_Alt_L, XK_Super_L, XK_l});
    waitForPresses(1);
    EXPECT_EQ(pressed_, (std::vector<std::uint32_t>{3}));

    type({XK_Caps_Lock});  // Caps Lock now on
    type({XK_Control_L, XK_Alt_L, XK_Super_L, XK_l});
    waitForPresses(2);
    type({XK_Caps_Lock});
    EXPECT_EQ(pressed_, (std::vector<std::uint32_t>{3, 3}));
}

TEST_F(X11HotKeys, OtherModifiersAndReleasedGrabsDoNotFire) {
    auto l = hotKeys_->registerHotKey(keycodes::code(keycodes::Key::l), kCtrlOptCmd, kSig, 0);
    auto q = hotKeys_->registerHotKey(12, keycodes::kHotKeyShift, kSig, 1);  // shift-Q
    ASSERT_EQ(l.status, GlobalHotKeys::kSuccess);
    ASSERT_EQ(q.status, GlobalHotKeys::kSuccess);

    type({XK_Control_L, XK_Alt_L, XK_l});  // command missing
    hotKeys_->unregisterHotKey(l.handle);
    type({XK_Control_L, XK_Alt_L, XK_Super_L, XK_l});
    // Events arrive in order: once shift-Q is seen, the earlier presses were handled.
    type({XK_Shift_L, XK_q});
    waitForPresses(1);
    EXPECT_EQ(pressed_, (std::vector<std::uint32_t>{1}));
}

TEST_F(X11HotKeys, ACombinationHeldByAnotherClientIsRefused) {
    X11GlobalHotKeys other(display_.name());
    ASSERT_EQ(other.registerHotKey(keycodes::code(keycodes::Key::l), kCtrlOptCmd, kSig, 0).status,
              GlobalHotKeys::kSuccess);
    auto reg = hotKeys_->registerHotKey(keycodes::code(keycodes::Key::l), kCtrlOptCmd, kSig, 0);
    EXPECT_EQ(reg.status, BadAccess);
    EXPECT_EQ(reg.handle, 0u);
    EXPECT_EQ(hotKeys_->registerHotKey(10, kCtrlOptCmd, kSig, 1).status, GlobalHotKeys::kUnknownKey);
}

}  // namespace
}  // namespace tarnwick
