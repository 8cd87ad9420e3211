// The phone's input posted through XTEST, as a real window on a virtual X
// server with two monitors receives it: motion kept on the monitors, clicks,
// wheel clicks from scrolled pixels, keys and Unicode text, the keymap as it
// was afterwards, and nothing at all while input is refused.
#include <gtest/gtest.h>
#include <poll.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>

// After Qt: the X11 headers define macros (Bool, Status) that break Qt's.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
// clang-format on

#include "ChildProcesses.h"
#include "QtTestApplication.h"
#include "TempFolder.h"
#include "X11Monitors.h"
#include "linux/XTestRemoteInputEngine.h"

namespace tarnwick {
namespace {

struct Seen {
    int type;
    unsigned long detail;  // button or keysym
    int x, y;
    bool operator==(const Seen&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Seen& s) {
    return o << "{" << s.type << " " << std::hex << s.detail << std::dec << " @" << s.x << "," << s.y << "}";
}

class RemoteInputEngineX11 : public ::testing::Test {
protected:
    void SetUp() override {
        test::ensureQtApplication();
        if (!server_.start()) GTEST_SKIP() << "Xvfb could not be started";
        recorder_ = XOpenDisplay(server_.name().c_str());
        ASSERT_NE(recorder_, nullptr);
        // Two monitors side by side, the second shorter: 320x480 and 320x240.
        test::setMonitor(recorder_, "A", 0, 320, 480, true);
        test::setMonitor(recorder_, "B", 320, 320, 240, false);
        const Window root = DefaultRootWindow(recorder_);
        XSetWindowAttributes attrs{};
        attrs.override_redirect = True;
        attrs.event_mask = PointerMotionMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask |
                           StructureNotifyMask;
        window_ = XCreateWindow(recorder_, root, 0, 0, 640, 480, 0, CopyFromParent, InputOutput, CopyFromParent,
                                CWOverrideRedirect | CWEventMask, &attrs);
        XMapRaised(recorder_, window_);
        XSync(recorder_, False);
        waitFor([](const XEvent& e) { return e.type == MapNotify; });
        XSetInputFocus(recorder_, window_, RevertToParent, CurrentTime);
        XSync(recorder_, False);
        original_ = keymap();

        engine_ = std::make_unique<XTestRemoteInputEngine>(server_.name());
        ASSERT_TRUE(engine_->isAvailable());
        engine_->isAllowed = [this] { return allowed_; };
    }
    void TearDown() override {
        engine_.reset();
        if (recorder_ != nullptr) XCloseDisplay(recorder_);
    }

    std::vector<KeySym> keymap() {
        int minCode = 0, maxCode = 0, per = 0;
        XDisplayKeycodes(recorder_, &minCode, &maxCode);
        KeySym* map = XGetKeyboardMapping(recorder_, KeyCode(minCode), maxCode - minCode + 1, &per);
        std::vector<KeySym> out(map, map + std::ptrdiff_t(maxCode - minCode + 1) * per);
        XFree(map);
        return out;
    }

    // Reads the window's events until `done` says so; the deadline only bounds a failure.
    template <class Done>
    bool waitFor(Done done) {
        QDeadlineTimer deadline(5000);
        while (!deadline.hasExpired()) {
            while (XPending(recorder_) > 0) {
                XEvent e;
                XNextEvent(recorder_, &e);
                if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
                if (done(e)) return true;
            }
            pollfd fd{ConnectionNumber(recorder_), POLLIN, 0};
            ::poll(&fd, 1, 50);
        }
        return false;
    }
    // The next `count` input events the window receives.
    std::vector<Seen> next(std::size_t count) {
        std::vector<Seen> seen;
        waitFor([&](XEvent& e) {
            switch (e.type) {
                case MotionNotify:
                    seen.push_back({MotionNotify, 0, e.xmotion.x_root, e.xmotion.y_root});
                    break;
                case ButtonPress:
                case ButtonRelease:
                    seen.push_back({e.type, e.xbutton.button, 0, 0});
                    break;
                case KeyPress:
                case KeyRelease:
                    seen.push_back({e.type, XLookupKeysym(&e.xkey, 0), 0, 0});
                    break;
                default:
                    break;
            }
            return seen.size() >= count;
        });
        return seen;
    }
    void post(const PointerEvent& e) { engine_->apply(e); }
    static PointerEvent mv(double x, double y) { return {PointerEvent::Move{x, y}}; }
    static PointerEvent btn(PointerButton b, bool down) { return {PointerEvent::Button{b, down, 1}}; }

    test::VirtualDisplay server_;
    Display* recorder_ = nullptr;
    Window window_ = 0;
    std::vector<KeySym> original_;
    std::unique_ptr<XTestRemoteInputEngine> engine_;
    bool allowed_ = true;
};

TEST_F(RemoteInputEngineX11, MotionLandsOnBothMonitorsAndStaysOnThem) {
    post(mv(-5000, -5000));
    engine_->flush();
    EXPECT_EQ(next(1), (std::vector<Seen>{{MotionNotify, 0, 0, 0}}));
    post(mv(400, 100));
    engine_->flush();
    EXPECT_EQ(next(1), (std::vector<Seen>{{MotionNotify, 0, 400, 100}})) << "on the second monitor";
    post(mv(0, 160));  // below the shorter monitor, nearest to its bottom edge
    engine_->flush();
    EXPECT_EQ(next(1), (std::vector<Seen>{{MotionNotify, 0, 400, 239}}));
    post(mv(-300, 200));  // onto the first monitor, which is taller
    engine_->flush();
    EXPECT_EQ(next(1), (std::vector<Seen>{{MotionNotify, 0, 100, 439}}));
}

TEST_F(RemoteInputEngineX11, ClicksWheelAndKeys) {
    post(mv(-5000, -5000));
    post(mv(50, 50));
    post(btn(PointerButton::left, true));
    post(btn(PointerButton::left, true));  // already held: not posted again
    post(btn(PointerButton::left, false));
    post(btn(PointerButton::right, true));
    post(btn(PointerButton::right, false));
    // Three steps of 0.6 wheel clicks each: 0, 1 and 0 clicks, upwards.
    for (int i = 0; i < 3; ++i) post({PointerEvent::Scroll{0, 12, ScrollPhase::changed}});
    engine_->naturalScrolling = false;
    post({PointerEvent::Scroll{0, 0, ScrollPhase::ended}});
    post({PointerEvent::Scroll{0, 20, ScrollPhase::changed}});  // natural off: downwards
    engine_->apply(KeyEvent{KeyEvent::Key{SpecialKey::returnKey, {}}});
    engine_->apply(KeyEvent{KeyEvent::Shortcut{"C", KeyModifiers::control()}});
    engine_->flush();
    const std::vector<Seen> expected{
        {MotionNotify, 0, 0, 0},          {MotionNotify, 0, 50, 50},   {ButtonPress, 1, 0, 0},
        {ButtonRelease, 1, 0, 0},         {ButtonPress, 3, 0, 0},      {ButtonRelease, 3, 0, 0},
        {ButtonPress, 4, 0, 0},           {ButtonRelease, 4, 0, 0},    {ButtonPress, 5, 0, 0},
        {ButtonRelease, 5, 0, 0},         {KeyPress, XK_Return, 0, 0}, {KeyRelease, XK_Return, 0, 0},
        {KeyPress, XK_Control_L, 0, 0},   {KeyPress, XK_c, 0, 0},      {KeyRelease, XK_c, 0, 0},
        {KeyRelease, XK_Control_L, 0, 0},
    };
    EXPECT_EQ(next(expected.size()), expected);
}

TEST_F(RemoteInputEngineX11, UnicodeTextThroughABorrowedKeyAndTheKeymapIsRestored) {
    engine_->apply(KeyEvent{KeyEvent::Text{"a\xE2\x82\xAC\xF0\x9F\x98\x80\nB"}});  // a € 😀 return B
    engine_->flush();
    const std::vector<Seen> expected{
        {KeyPress, XK_a, 0, 0},        {KeyRelease, XK_a, 0, 0},      {KeyPress, 0x10020AC, 0, 0},
        {KeyRelease, 0x10020AC, 0, 0}, {KeyPress, 0x101F600, 0, 0},   {KeyRelease, 0x101F600, 0, 0},
        {KeyPress, XK_Return, 0, 0},   {KeyRelease, XK_Return, 0, 0}, {KeyPress, XK_Shift_L, 0, 0},
        {KeyPress, XK_b, 0, 0},        {KeyRelease, XK_b, 0, 0},      {KeyRelease, XK_Shift_L, 0, 0},
    };
    EXPECT_EQ(next(expected.size()), expected);
    EXPECT_TRUE(engine_->holdsTemporaryMapping());
    // The borrowed codes go back by themselves shortly after.
    QDeadlineTimer deadline(5000);
    while (engine_->holdsTemporaryMapping() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    EXPECT_FALSE(engine_->holdsTemporaryMapping());
    EXPECT_EQ(keymap(), original_);

    // A run of distinct characters, each on a code of its own: all typed as
    // themselves, all put back when the engine goes.
    std::string many;
    for (char32_t c = U'\u0410'; c < U'\u0410' + 16; ++c) {
        many += char(0xC0 | (c >> 6));
        many += char(0x80 | (c & 0x3F));
    }
    engine_->apply(KeyEvent{KeyEvent::Text{many}});
    engine_->flush();
    const auto seen = next(32);
    ASSERT_EQ(seen.size(), 32u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(seen[std::size_t(2 * i)].detail, 0x1000410UL + unsigned(i));
    engine_.reset();
    EXPECT_EQ(keymap(), original_);
}

TEST_F(RemoteInputEngineX11, NothingIsPostedWhileRefusedAndHeldInputIsLetGo) {
    post(mv(-5000, -5000));
    post(btn(PointerButton::left, true));
    engine_->flush();
    EXPECT_EQ(next(2), (std::vector<Seen>{{MotionNotify, 0, 0, 0}, {ButtonPress, 1, 0, 0}}));

    allowed_ = false;
    const auto before = engine_->injected().size();
    post(mv(100, 100));  // refused: the held button is released instead
    post(btn(PointerButton::right, true));
    post({PointerEvent::Scroll{0, 100, ScrollPhase::changed}});
    engine_->apply(KeyEvent{KeyEvent::Text{"secret\xE2\x82\xAC"}});
    engine_->apply(KeyEvent{KeyEvent::Key{SpecialKey::tab, {}}});
    engine_->flush();
    EXPECT_EQ(engine_->injected().size(), before + 1);
    EXPECT_FALSE(engine_->holdsTemporaryMapping()) << "no key code is remapped for refused text";
    allowed_ = true;
    engine_->apply(KeyEvent{KeyEvent::Key{SpecialKey::escape, {}}});  // a sentinel
    engine_->flush();
    EXPECT_EQ(next(3), (std::vector<Seen>{
                           {ButtonRelease, 1, 0, 0}, {KeyPress, XK_Escape, 0, 0}, {KeyRelease, XK_Escape, 0, 0}}));

    // Locked between a key's down and up: the up is posted all the same.
    int asked = 0;
    engine_->isAllowed = [&asked] { return asked++ == 0; };
    engine_->apply(
        KeyEvent{KeyEvent::Key{SpecialKey::left, KeyModifiers::of({KeyModifiers::command(), KeyModifiers::shift()})}});
    engine_->flush();
    int downs = 0, ups = 0;
    for (const auto& e : engine_->injected())
        if (e.kind == XTestRemoteInputEngine::Injected::Kind::key) (e.down ? downs : ups)++;
    EXPECT_EQ(downs, ups);
}

}  // namespace
}  // namespace tarnwick
