// The panel and its "Until…" picker on a plain X server with no compositing
// manager, where see-through pixels show as black: read back from the screen,
// their margins and corners must show what is behind them. With a compositor
// (here: someone owning its selection) the panel keeps its shadow. Pictures
// of both under <build>/screenshots.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QDir>
#include <QTest>
#include <chrono>

#include "ChildProcesses.h"
#include "MenuBar/PanelLayout.h"
#include "MenuBar/PanelWindow.h"
#include "MenuBar/Sections/KeepAwakeSectionView.h"
#include "Metrics/MetricsSampler.h"
#include "memory/MemorySystemMetrics.h"

// Xlib after Qt: its macros (Bool, Status, None) would break Qt's headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tarnwick {
namespace {

// What is behind every window: a colour no part of the panel uses.
constexpr unsigned long kBehind = 0x00C000;
const QColor kBehindColor(0, 0xC0, 0);

// One virtual X server and one application on it for the whole program.
struct World {
    test::VirtualDisplay server;
    Display* x = nullptr;
    QApplication* app = nullptr;

    World() {
        if (!server.start()) return;
        x = XOpenDisplay(server.name().c_str());
        if (x == nullptr) return;
        const Window root = DefaultRootWindow(x);
        XSetWindowBackground(x, root, kBehind);
        XClearWindow(x, root);
        XSync(x, False);
        setenv("DISPLAY", server.name().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        unsetenv("WAYLAND_DISPLAY");
        static int argc = 1;
        static char name[] = "panel_x11_tests";
        static char* argv[] = {name, nullptr};
        app = new QApplication(argc, argv);
    }

    // The screen's pixels in `area` as the X server shows them.
    QImage screen(const QRect& area) const {
        XImage* image = XGetImage(x, DefaultRootWindow(x), area.x(), area.y(), unsigned(area.width()),
                                  unsigned(area.height()), AllPlanes, ZPixmap);
        QImage out(area.size(), QImage::Format_RGB32);
        for (int y = 0; y < area.height(); ++y)
            for (int xx = 0; xx < area.width(); ++xx) out.setPixel(xx, y, QRgb(XGetPixel(image, xx, y)) | 0xFF000000u);
        XDestroyImage(image);
        return out;
    }
};

World& world() {
    static World w;
    return w;
}

bool near(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) < 24;
}

// Someone owning the compositing manager's selection, for as long as it lives.
struct StandInCompositor {
    Display* x;
    Window owner;
    explicit StandInCompositor(Display* display) : x(display) {
        owner = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(x, XInternAtom(x, "_NET_WM_CM_S0", False), owner, CurrentTime);
        XSync(x, False);
    }
    ~StandInCompositor() {
        XDestroyWindow(x, owner);
        XSync(x, False);
    }
};

struct PanelX11Test : ::testing::Test {
    void SetUp() override {
        if (world().app == nullptr) GTEST_SKIP() << "no virtual X server";
        QDir().mkpath(TARNWICK_SCREENSHOT_DIR);
        palette.setColor(QPalette::Window, QColor(246, 246, 246));
        palette.setColor(QPalette::WindowText, QColor(24, 24, 24));
    }
    std::unique_ptr<PanelWindow> makePanel() {
        auto w = std::make_unique<PanelWindow>(state, agents, companion, metrics, actions, sections);
        w->setTheme(palette);
        w->view()->refresh();
        w->setGeometry(20, 20, w->width(), 300);
        return w;
    }
    // Shows `w` and waits until the screen shows its body painted.
    bool showOnScreen(QWidget& w, QPoint bodyPoint) {
        w.show();
        if (!QTest::qWaitForWindowExposed(&w)) return false;
        return QTest::qWaitFor(
            [&] {
                XSync(world().x, False);
                const QPoint at = w.mapToGlobal(bodyPoint);
                return near(world().screen(QRect(at, QSize(1, 1))).pixelColor(0, 0), palette.color(QPalette::Window));
            },
            5000);
    }

    QPalette palette;
    PanelState state;
    StubAgentStatusProvider agents;
    StubCompanionStatusProvider companion;
    MetricsSampler metrics{std::make_unique<MemorySystemMetrics>()};
    PanelActions actions;
    PanelSections sections;
};

TEST_F(PanelX11Test, WithoutACompositorThePanelIsCutToItsBody) {
    auto w = makePanel();
    const int left = int(PanelLayout::kMarginLeft), top = int(PanelLayout::kMarginTop);
    const int bottom = int(PanelLayout::kMarginBottom);
    ASSERT_TRUE(showOnScreen(*w, QPoint(left + 3, w->height() / 2)));
    EXPECT_FALSE(w->composited());
    const QImage shot = world().screen(w->geometry());
    shot.save(QString(TARNWICK_SCREENSHOT_DIR) + "/panel-x11-no-compositor.png");

    // The margins and the corners outside the rounding show what is behind.
    for (QPoint p : {QPoint(0, 0), QPoint(left - 1, w->height() / 2), QPoint(w->width() - 1, w->height() - 1),
                     QPoint(w->width() / 2, w->height() - bottom + 4), QPoint(left, top),
                     QPoint(w->width() - left - 1, top), QPoint(left, w->height() - bottom - 1)})
        EXPECT_TRUE(near(shot.pixelColor(p), kBehindColor))
            << p.x() << "," << p.y() << " is " << shot.pixelColor(p).name().toStdString();
    // Nowhere black: neither in the margins nor where the rounding begins.
    int black = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x) black += shot.pixelColor(x, y).lightness() < 8;
    EXPECT_EQ(black, 0);
    // The body itself is drawn, opaque.
    EXPECT_TRUE(near(shot.pixelColor(left + 3, w->height() / 2), palette.color(QPalette::Window)));
}

TEST_F(PanelX11Test, WithACompositorThePanelKeepsItsShadow) {
    StandInCompositor compositor(world().x);
    auto w = makePanel();
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    EXPECT_TRUE(w->composited());
    EXPECT_TRUE(w->mask().isEmpty());
    // What a compositor would blend: a soft shadow below the body, clear corners.
    const QImage picture = w->grab().toImage();
    picture.save(QString(TARNWICK_SCREENSHOT_DIR) + "/panel-x11-compositor.png");
    const qreal dpr = picture.devicePixelRatio();
    const auto at = [&](int x, int y) { return picture.pixelColor(int(x * dpr), int(y * dpr)); };
    EXPECT_EQ(at(0, 0).alpha(), 0);
    const int below = w->height() - int(PanelLayout::kMarginBottom) + 6;
    EXPECT_GT(at(w->width() / 2, below).alpha(), 0);
    EXPECT_LT(at(w->width() / 2, below).alpha(), 255);
}

TEST_F(PanelX11Test, WithoutACompositorTheUntilPickerIsCutToItsOutline) {
    QWidget host;
    host.setPalette(palette);
    host.setGeometry(300, 20, 120, 30);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    UntilPicker picker([] { return std::chrono::system_clock::now(); }, &host);
    picker.setPalette(palette);
    picker.open(&host, std::chrono::system_clock::now());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&picker));
    EXPECT_FALSE(picker.composited());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            XSync(world().x, False);
            const QPoint middle = picker.mapToGlobal(QPoint(4, picker.height() / 2));
            return near(world().screen(QRect(middle, QSize(1, 1))).pixelColor(0, 0), palette.color(QPalette::Window));
        },
        5000));
    const QImage shot = world().screen(picker.geometry().adjusted(-4, -4, 4, 4));
    shot.save(QString(TARNWICK_SCREENSHOT_DIR) + "/until-picker-x11-no-compositor.png");
    // Its corners show what is behind it (the screen 4 px round it is behind it too).
    for (QPoint p : {QPoint(4, 4), QPoint(shot.width() - 5, 4), QPoint(4, shot.height() - 5),
                     QPoint(shot.width() - 5, shot.height() - 5)})
        EXPECT_TRUE(near(shot.pixelColor(p), kBehindColor))
            << p.x() << "," << p.y() << " is " << shot.pixelColor(p).name().toStdString();
    picker.close();
}

}  // namespace
}  // namespace tarnwick
