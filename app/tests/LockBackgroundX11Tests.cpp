// The default background on a real X server: a virtual one with two monitors,
// each showing a window of its own colour. The lock covers both at once with a
// flat tone, and each monitor then gets the blurred picture of what it showed,
// read back from the server's own pixels.

#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <QTest>
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "Background/LockBackgroundViews.h"
#include "Background/LockBackgrounds.h"
#include "ChildProcesses.h"
#include "Lock/LockerController.h"
#include "X11Monitors.h"
#include "linux/X11InputGuard.h"
#include "linux/X11ScreenCapture.h"

// Xlib last: its macros (None, Bool, ...) would break the Qt headers.
#include <X11/Xlib.h>

namespace tarnwick {
namespace {

constexpr int kWidth = 800, kHeight = 600;

class TwoMonitorDisplay : public test::ChildProcess {
public:
    bool start() {
        const auto number = startAndReadLine(
            {"Xvfb", "-displayfd", "{fd}", "-nolisten", "tcp", "-noreset", "-screen", "0", "1600x600x24"});
        if (number.empty()) return false;
        name = ":" + number;
        return true;
    }
    std::string name;
};

// A capture whose reads wait until the test lets them go.
class HeldCapture final : public ScreenCapture {
public:
    explicit HeldCapture(ScreenCapture& inner) : inner_(inner) {}
    std::function<void()> onMark;  // on the GUI thread, as each read is marked
    std::vector<std::unique_ptr<ScreenSnapshot>> snapshots(const std::vector<QRect>& areas) override {
        auto taken = inner_.snapshots(areas);
        for (auto& snapshot : taken) {
            if (snapshot) snapshot = std::make_unique<Held>(std::move(snapshot), gate_);
        }
        return taken;
    }
    std::unique_ptr<DisplayMark> markShown() override {
        if (onMark) onMark();
        return inner_.markShown();
    }
    void release() {
        {
            const std::lock_guard lock(gate_->mutex);
            gate_->open = true;
        }
        gate_->changed.notify_all();
    }
    ~HeldCapture() override { release(); }
    HeldCapture(const HeldCapture&) = delete;
    HeldCapture& operator=(const HeldCapture&) = delete;

private:
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
    };
    class Held final : public ScreenSnapshot {
    public:
        Held(std::unique_ptr<ScreenSnapshot> inner, std::shared_ptr<Gate> gate)
            : inner_(std::move(inner)), gate_(std::move(gate)) {}
        QImage read() override {
            std::unique_lock lock(gate_->mutex);
            gate_->changed.wait(lock, [this] { return gate_->open; });
            lock.unlock();
            return inner_->read();
        }

    private:
        std::unique_ptr<ScreenSnapshot> inner_;
        std::shared_ptr<Gate> gate_;
    };
    ScreenCapture& inner_;
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

Window colouredWindow(Display* d, int x, unsigned long pixel) {
    XSetWindowAttributes attributes{};
    attributes.background_pixel = pixel;
    attributes.override_redirect = True;
    const Window window = XCreateWindow(d, DefaultRootWindow(d), x, 0, kWidth, kHeight, 0, CopyFromParent,
                                        InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect, &attributes);
    XMapWindow(d, window);
    return window;
}

TEST(LockBackgroundOnX11, CoversBothMonitorsAtOnceThenShowsEachItsOwnBlurredScreen) {
    TwoMonitorDisplay server;
    if (!server.start()) GTEST_SKIP() << "Xvfb could not be started";
    Display* desktop = XOpenDisplay(server.name.c_str());
    ASSERT_NE(desktop, nullptr);
    test::setMonitor(desktop, "LEFT", 0, kWidth, kHeight, true);
    test::setMonitor(desktop, "RIGHT", kWidth, kWidth, kHeight, false);
    // A red page on the left monitor, a blue one on the right.
    colouredWindow(desktop, 0, 0xd02020);
    colouredWindow(desktop, kWidth, 0x2030d0);
    XSync(desktop, False);
    setenv("DISPLAY", server.name.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_SESSION_TYPE");
    int argc = 1;
    char name[] = "lock_background_x11_tests";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    ASSERT_TRUE(QTest::qWaitFor([] { return QGuiApplication::screens().size() == 2; }, 5000));

    X11ScreenCapture capture(server.name);
    HeldCapture held(capture);
    LockBackgrounds::Services backgroundServices;
    backgroundServices.settings = [] { return LockBackgroundSettings{}; };
    backgroundServices.capture = &held;
    LockBackgrounds backgrounds(backgroundServices);
    LockScreenOptions options;
    X11InputGuard guard;
    LockerServices services;
    services.options = [&] { return options; };
    services.verifyCredential = [](const crypto::SecretBytes&) { return CredentialMatch::none; };
    services.guard = &guard;
    services.background = &backgrounds;
    LockerController controller(services, {});

    // What the X server shows, read by another client.
    X11ScreenCapture onlooker(server.name);
    const std::filesystem::path shots = TARNWICK_SCREENSHOT_DIR;
    std::filesystem::create_directories(shots);
    const auto screenNow = [&](const char* file) {
        const QImage image = onlooker.capture(QRect(0, 0, 2 * kWidth, kHeight));
        image.save(QString::fromStdString((shots / file).string()), "PNG");
        return image;
    };
    const auto views = [&] {
        std::vector<LockBlurBackgroundView*> found;
        for (const auto& panel : controller.panels())
            found.push_back(panel->window()->findChild<LockBlurBackgroundView*>());
        return found;
    };
    // A corner of each monitor, away from the clock and the panel.
    const QPoint left(30, kHeight - 30), right(kWidth + 30, kHeight - 30);

    controller.lock(LockTrigger::manual());
    ASSERT_EQ(controller.panels().size(), 2u);
    // A screen is read only after both windows have their tone on the way to
    // the display: a read served earlier would hold the other window up.
    int tones = 0;
    std::vector<int> tonesAtMarks;
    for (auto* view : views()) {
        ASSERT_NE(view, nullptr);
        QObject::connect(view, &LockBlurBackgroundView::toneShown, [&] { ++tones; });
    }
    held.onMark = [&] { tonesAtMarks.push_back(tones); };
    // Covered while the reads are still held: both monitors show the one flat tone.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const QImage shown = onlooker.capture(QRect(0, 0, 2 * kWidth, kHeight));
            return !shown.isNull() && shown.pixel(left) == shown.pixel(right) &&
                   qRed(shown.pixel(left)) < 40 && qBlue(shown.pixel(right)) < 40;
        },
        5000))
        << "both monitors covered with the tone";
    screenNow("lock-background-x11-pending.png");
    for (auto* view : views()) {
        ASSERT_NE(view, nullptr);
        EXPECT_FALSE(view->hasPicture());
    }

    held.release();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const auto all = views();
            return std::all_of(all.begin(), all.end(), [](auto* v) { return v->hasPicture(); });
        },
        10000));
    // Each monitor shows its own screen, blurred and veiled: red on the left, blue on the right.
    QImage shown;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            shown = onlooker.capture(QRect(0, 0, 2 * kWidth, kHeight));
            return qRed(shown.pixel(left)) > 2 * qBlue(shown.pixel(left)) &&
                   qBlue(shown.pixel(right)) > 2 * qRed(shown.pixel(right));
        },
        5000))
        << "left " << std::hex << shown.pixel(left) << ", right " << shown.pixel(right);
    EXPECT_LT(qRed(shown.pixel(left)), 0xd0) << "under the veil";
    EXPECT_EQ(tonesAtMarks, (std::vector<int>{2, 2}));
    screenNow("lock-background-x11-blurred.png");
    controller.unlock(false);
    XCloseDisplay(desktop);
}

}  // namespace
}  // namespace tarnwick
