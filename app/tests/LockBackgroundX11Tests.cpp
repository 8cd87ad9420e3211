// The default background on a real X server: a virtual one with two monitors.
// Each showing a window of its own colour, the lock covers both at once with
// a flat tone, and each monitor then gets the blurred picture of what it
// showed. Over small text and thin lines, the locked screen carries no more of
// their detail than a plainly blurred copy. Both read back from the server's
// own pixels by another client.

#include <gtest/gtest.h>

#include <QApplication>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "Background/LockBackgroundViews.h"
#include "Background/LockBackgrounds.h"
#include "ChildProcesses.h"
#include "ImageDetail.h"
#include "Lock/LockerController.h"
#include "X11Monitors.h"
#include "linux/X11InputGuard.h"
#include "linux/X11ScreenCapture.h"

// Xlib last: its macros (None, Bool, ...) would break the Qt headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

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

// One server and one application for every test here: Qt's display
// connection lives as long as the application.
struct World {
    TwoMonitorDisplay server;
    Display* desktop = nullptr;
    QApplication* app = nullptr;

    World() {
        if (!server.start()) return;
        desktop = XOpenDisplay(server.name.c_str());
        if (!desktop) return;
        test::setMonitor(desktop, "LEFT", 0, kWidth, kHeight, true);
        test::setMonitor(desktop, "RIGHT", kWidth, kWidth, kHeight, false);
        XSync(desktop, False);
        setenv("DISPLAY", server.name.c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("XDG_SESSION_TYPE");
        static int argc = 1;
        static char name[] = "lock_background_x11_tests";
        static char* argv[] = {name, nullptr};
        app = new QApplication(argc, argv);
    }
};

World& world() {
    static World* w = new World;
    return *w;
}

TEST(LockBackgroundOnX11, CoversBothMonitorsAtOnceThenShowsEachItsOwnBlurredScreen) {
    World& w = world();
    if (!w.app) GTEST_SKIP() << "Xvfb could not be started";
    TwoMonitorDisplay& server = w.server;
    Display* desktop = w.desktop;
    // A red page on the left monitor, a blue one on the right.
    const Window red = colouredWindow(desktop, 0, 0xd02020);
    const Window blue = colouredWindow(desktop, kWidth, 0x2030d0);
    XSync(desktop, False);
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
    XDestroyWindow(desktop, red);
    XDestroyWindow(desktop, blue);
    XSync(desktop, False);
}

// The desktop the lock must hide: on each monitor, beside where the clock and
// the panel go, lines of small black text on white (a key, a card number, a
// mail's subject) and a block of one-pixel stripes.
QImage secretDesktop() {
    QImage page(2 * kWidth, kHeight, QImage::Format_RGB32);
    page.fill(Qt::white);
    QPainter p(&page);
    p.setPen(Qt::black);
    const char* lines[] = {"sk-live-7Hq2xV9pLm", "4111 1111 1111 1111", "Re: payroll for May", "ssh-ed25519 AAAAC3Nz"};
    const int sizes[] = {15, 18, 22};
    for (int monitor = 0; monitor < 2; ++monitor) {
        const int x0 = monitor * kWidth;
        int y = 150, i = 0;
        for (; y < 560; y += 30, ++i) {
            QFont font;
            font.setPixelSize(sizes[i % 3]);
            p.setFont(font);
            p.drawText(x0 + 12, y, lines[i % 4]);
        }
        for (int x = x0 + 572; x < x0 + 788; x += 2) p.fillRect(x, 140, 1, 200, Qt::black);
        for (int row = 360, j = 0; row < 560; row += 30, ++j) {
            QFont font;
            font.setPixelSize(sizes[j % 3]);
            p.setFont(font);
            p.drawText(x0 + 572, row + 20, lines[(j + 1) % 4]);
        }
    }
    return page;
}

// Where the secrets are on the screen: the text and the stripes of each monitor.
std::vector<QRect> secretAreas() {
    std::vector<QRect> areas;
    for (int monitor = 0; monitor < 2; ++monitor) {
        const int x0 = monitor * kWidth;
        areas.emplace_back(x0 + 10, 130, 220, 440);  // text
        areas.emplace_back(x0 + 570, 140, 220, 200);  // stripes
        areas.emplace_back(x0 + 570, 360, 220, 210);  // text
    }
    return areas;
}

LockBackgroundSettings blurAt(double level) {
    LockBackgroundSettings settings;
    settings.blurLevel = level;
    return settings;
}

// A window showing `page` over the whole screen, as the desktop would.
Window pageWindow(Display* d, const QImage& page) {
    const Window root = DefaultRootWindow(d);
    const auto width = static_cast<unsigned>(page.width()), height = static_cast<unsigned>(page.height());
    const Pixmap pixmap = XCreatePixmap(d, root, width, height, 24);
    XImage* image = XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), 24, ZPixmap, 0,
                                 const_cast<char*>(reinterpret_cast<const char*>(page.constBits())), width, height, 32,
                                 int(page.bytesPerLine()));
    const GC gc = XCreateGC(d, pixmap, 0, nullptr);
    XPutImage(d, pixmap, gc, image, 0, 0, 0, 0, width, height);
    XFreeGC(d, gc);
    image->data = nullptr;  // the page's, not Xlib's to free
    XDestroyImage(image);
    XSetWindowAttributes attributes{};
    attributes.background_pixmap = pixmap;
    attributes.override_redirect = True;
    const Window window = XCreateWindow(d, root, 0, 0, width, height, 0, CopyFromParent, InputOutput, CopyFromParent,
                                        CWBackPixmap | CWOverrideRedirect, &attributes);
    XFreePixmap(d, pixmap);  // the window keeps its own reference
    XMapRaised(d, window);
    XSync(d, False);
    return window;
}

// Locked with the blur, at the default level and at others, the screen as
// another program reads it carries no more of the small text and the stripes
// than a plainly blurred copy of the desktop would: nothing of the sharp
// screen is drawn, however light the blur.
TEST(LockBackgroundOnX11, TheLockedScreenCarriesNoMoreOfSmallTextThanAPlainBlur) {
    World& w = world();
    if (!w.app) GTEST_SKIP() << "Xvfb could not be started";
    ASSERT_TRUE(QTest::qWaitFor([] { return QGuiApplication::screens().size() == 2; }, 5000));
    const Window page = pageWindow(w.desktop, secretDesktop());
    X11ScreenCapture onlooker(w.server.name);
    const QRect all(0, 0, 2 * kWidth, kHeight);
    const auto areas = secretAreas();
    const auto showsPage = [&](const QImage& shown) {
        return !shown.isNull() && std::all_of(areas.begin(), areas.end(),
                                              [&](const QRect& area) { return test::fineDetail(shown, area) > 8; });
    };
    QImage sharp;
    ASSERT_TRUE(QTest::qWaitFor([&] { return showsPage(sharp = onlooker.capture(all)); }, 5000))
        << "control: the desktop shows its text";
    // What a plain blur of about 4 pixels leaves of each area.
    std::vector<double> blurredDetail;
    for (const QRect& area : areas) {
        const QRect around = area.adjusted(-12, -12, 12, 12).intersected(all);
        blurredDetail.push_back(
            test::fineDetail(test::plainlyBlurred(sharp.copy(around), 3), area.translated(-around.topLeft())));
    }

    struct Level {
        const char* name;
        LockBackgroundSettings settings;
    };
    const Level levels[] = {
        {"default", LockBackgroundSettings{}},
        {"level-0.2", blurAt(0.2)},
        {"level-1.0", blurAt(1.0)},
    };
    const std::filesystem::path shots = TARNWICK_SCREENSHOT_DIR;
    std::filesystem::create_directories(shots);
    for (const Level& level : levels) {
        SCOPED_TRACE(level.name);
        X11ScreenCapture capture(w.server.name);
        LockBackgrounds::Services backgroundServices;
        backgroundServices.settings = [&] { return level.settings; };
        backgroundServices.capture = &capture;
        LockBackgrounds backgrounds(backgroundServices);
        LockScreenOptions options;
        X11InputGuard guard;
        LockerServices services;
        services.options = [&] { return options; };
        services.verifyCredential = [](const crypto::SecretBytes&) { return CredentialMatch::none; };
        services.guard = &guard;
        services.background = &backgrounds;
        LockerController controller(services, {});

        controller.lock(LockTrigger::manual());
        ASSERT_EQ(controller.panels().size(), 2u);
        // The screen shows each window's rendered picture, not its tone.
        QImage shown;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                shown = onlooker.capture(all);
                if (shown.isNull()) return false;
                for (const auto& panel : controller.panels()) {
                    auto* view = panel->window()->findChild<LockBlurBackgroundView*>();
                    if (!view || !view->hasPicture()) return false;
                    const QImage drawn = panel->window()->grab().toImage();
                    const QPoint offset = panel->window()->nativeFrame().topLeft();
                    for (const QPoint at : {QPoint(20, 200), QPoint(kWidth - 20, 200)}) {
                        if ((drawn.pixel(at) & 0xffffff) != (shown.pixel(at + offset) & 0xffffff)) return false;
                    }
                }
                return true;
            },
            10000));
        shown.save(QString::fromStdString((shots / ("lock-background-x11-text-" + std::string(level.name) + ".png")).string()),
                   "PNG");
        for (std::size_t i = 0; i < areas.size(); ++i) {
            const double locked = test::fineDetail(shown, areas[i]);
            EXPECT_LE(locked, blurredDetail[i] + 0.5)
                << "area " << i << ": " << locked << " grey levels of fine detail, a plain blur leaves "
                << blurredDetail[i] << ", the sharp screen " << test::fineDetail(sharp, areas[i]);
        }
        controller.unlock(false);
        ASSERT_TRUE(QTest::qWaitFor([&] { return showsPage(onlooker.capture(all)); }, 5000)) << "unlocked";
    }
    XDestroyWindow(w.desktop, page);
    XSync(w.desktop, False);
}

}  // namespace
}  // namespace tarnwick
