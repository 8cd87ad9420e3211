// The default background on a real X server: a virtual one with two monitors.
// Each showing a window of its own colour, the lock covers both at once, each
// with a flat tone about as bright as its picture to come, and each monitor
// then gets the blurred picture of what it showed. Over small text and thin
// lines, the locked screen carries no more of their detail than a plainly
// blurred copy. Over light, dark, mixed and photograph-like desktops every
// line of the lock's text stays readable, from the tone to the picture. All
// read back from the server's own pixels by another client.

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <unistd.h>
#include <utility>

#include "Background/LockBackgroundViews.h"
#include "Background/LockBackgrounds.h"
#include "ChildProcesses.h"
#include "ImageDetail.h"
#include "ImageLuminance.h"
#include "Lock/LockBadge.h"
#include "Lock/LockerController.h"
#include "X11Monitors.h"
#include "linux/X11InputGuard.h"
#include "linux/X11ScreenCapture.h"

// Xlib last: its macros (None, Bool, ...) would break the Qt headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>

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
        // The first look at the copy is not held: the lock's tone comes from it.
        QImage sample(QSize grid) override { return inner_->sample(grid); }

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

// A lock as the application puts it together over the chosen background,
// with the screen read through `capture`.
struct X11Lock {
    LockBackgroundSettings settings;
    LockBackgrounds backgrounds;
    LockScreenOptions options;
    X11InputGuard guard;
    LockerController controller;

    explicit X11Lock(ScreenCapture& capture, LockBackgroundSettings chosen = {})
        : settings(std::move(chosen)), backgrounds(backgroundServices(capture)), controller(lockerServices(), {}) {}

private:
    LockBackgrounds::Services backgroundServices(ScreenCapture& capture) {
        LockBackgrounds::Services services;
        services.settings = [this] { return settings; };
        services.capture = &capture;
        return services;
    }
    LockerServices lockerServices() {
        LockerServices services;
        services.options = [this] { return options; };
        services.verifyCredential = [](const crypto::SecretBytes&) { return CredentialMatch::none; };
        services.guard = &guard;
        services.background = &backgrounds;
        return services;
    }
};

// Waits until every lock window shows its screen's rendered picture, on the
// screen as another program reads it; that picture is what `shown` holds then.
bool picturesOnScreen(const LockerController& controller, X11ScreenCapture& onlooker, QImage& shown) {
    return QTest::qWaitFor(
        [&] {
            shown = onlooker.capture(QRect(0, 0, 2 * kWidth, kHeight));
            if (shown.isNull() || controller.panels().empty()) return false;
            for (const auto& panel : controller.panels()) {
                auto* view = panel->window()->findChild<LockBlurBackgroundView*>();
                if (!view || !view->hasPicture()) return false;
                const QImage drawn = panel->window()->grab().toImage();
                const QPoint offset = panel->window()->nativeFrame().topLeft();
                for (const QPoint at : {QPoint(20, 200), QPoint(drawn.width() - 20, 200)}) {
                    if ((drawn.pixel(at) & 0xffffff) != (shown.pixel(at + offset) & 0xffffff)) return false;
                }
            }
            return true;
        },
        30000);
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
    X11Lock lock(held);
    LockerController& controller = lock.controller;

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
    // The outer corner of each monitor, away from the clock, the panel and the
    // other monitor (the blur runs across the line between them).
    const QPoint left(30, kHeight - 30), right(2 * kWidth - 30, kHeight - 30);

    controller.lock(LockTrigger::manual());
    ASSERT_EQ(controller.panels().size(), 2u);
    // The screen is read (once, for both monitors) only after both windows
    // have their tone on the way to the display: a read served earlier would
    // hold the other window up.
    int tones = 0;
    std::vector<int> tonesAtMarks;
    for (auto* view : views()) {
        ASSERT_NE(view, nullptr);
        QObject::connect(view, &LockBlurBackgroundView::toneShown, [&] { ++tones; });
    }
    held.onMark = [&] { tonesAtMarks.push_back(tones); };
    // Covered while the reads are still held: each monitor shows a flat tone
    // of its own, nothing of its window's colour as it was.
    const QPoint leftTop(30, 30), rightTop(2 * kWidth - 30, 30);
    QRgb toneLeft = 0, toneRight = 0;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const QImage shown = onlooker.capture(QRect(0, 0, 2 * kWidth, kHeight));
            if (shown.isNull()) return false;
            toneLeft = shown.pixel(left), toneRight = shown.pixel(right);
            return toneLeft == shown.pixel(leftTop) && toneRight == shown.pixel(rightTop) &&
                   (toneLeft & 0xffffff) != 0xd02020 && (toneRight & 0xffffff) != 0x2030d0 &&
                   views().size() == 2 && views()[0] && views()[1];
        },
        5000))
        << "both monitors covered with their tones";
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
    // Each tone was about as bright as the picture that replaced it: both
    // come from the same copy, frosted and veiled alike.
    EXPECT_NEAR(qGray(toneLeft), qGray(shown.pixel(left)), 6);
    EXPECT_NEAR(qGray(toneRight), qGray(shown.pixel(right)), 6);
    EXPECT_EQ(tonesAtMarks, (std::vector<int>{2}));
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
        X11Lock lock(capture, level.settings);
        LockerController& controller = lock.controller;

        controller.lock(LockTrigger::manual());
        ASSERT_EQ(controller.panels().size(), 2u);
        // The screen shows each window's rendered picture, not its tone.
        QImage shown;
        ASSERT_TRUE(picturesOnScreen(controller, onlooker, shown));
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

// A desktop of text, as a terminal, an editor or a mail list shows it: rows
// of small text in `ink` on `paper`, with a band of `band` every few rows.
QImage textDesktop(QColor paper, QColor band, QColor ink) {
    QImage page(2 * kWidth, kHeight, QImage::Format_RGB32);
    page.fill(paper);
    QPainter p(&page);
    QFont font;
    font.setPixelSize(14);
    p.setFont(font);
    for (int y = 4, row = 0; y < kHeight; y += 20, ++row) {
        if (row % 4 == 0) p.fillRect(0, y - 2, page.width(), 20, band);
        p.setPen(ink);
        p.drawText(8, y + 14, "Re: quarterly numbers  |  int main(int argc, char** argv) {  |  $ git log --oneline  |  "
                               "Meeting moved to Thursday  |  return EXIT_SUCCESS;");
    }
    return page;
}

// The contrast of a text with what is behind it, as the screen shows them in
// the text's place: behind it is what most of the place shows (the letters
// cover little of it), and the text is the pixel farthest from that on the
// text's side.
double shownContrast(const QImage& shown, const QRect& place, bool darkText) {
    std::vector<double> luminances;
    for (int y = place.top(); y <= place.bottom(); ++y) {
        for (int x = place.left(); x <= place.right(); ++x) {
            const QRgb pixel = shown.pixel(x, y);
            luminances.push_back(
                ImageLuminance::relativeLuminance(qRed(pixel) / 255.0, qGreen(pixel) / 255.0, qBlue(pixel) / 255.0));
        }
    }
    const auto [darkest, lightest] = std::minmax_element(luminances.begin(), luminances.end());
    const double text = darkText ? *darkest : *lightest;
    std::nth_element(luminances.begin(), luminances.begin() + std::ptrdiff_t(luminances.size() / 2), luminances.end());
    return ImageLuminance::contrastRatio(text, luminances[luminances.size() / 2]);
}

// Where each line of the lock's words stands, the same on every monitor
// (both are the same size): the ink of the time, the date, the title and the
// subtitle, the password field and the badge, in a monitor's coordinates.
struct LinePlaces {
    QRect time, date, title, subtitle, field, badge;
};

// The pixels a label's text touches, drawn again as the label draws it, in the label's coordinates.
QImage glyphsOf(const QLabel* label) {
    QImage glyphs(label->size(), QImage::Format_ARGB32_Premultiplied);
    glyphs.fill(Qt::transparent);
    QPainter p(&glyphs);
    p.setFont(label->font());
    p.setPen(Qt::black);
    p.drawText(label->contentsRect(), int(label->alignment()), label->text());
    return glyphs;
}

QRect inkOf(const QImage& glyphs) {
    QRect ink;
    for (int y = 0; y < glyphs.height(); ++y) {
        for (int x = 0; x < glyphs.width(); ++x) {
            if (qAlpha(glyphs.pixel(x, y)) > 0) ink |= QRect(x, y, 1, 1);
        }
    }
    return ink;
}

QRect onScreen(const QWidget* widget, const LockScreenPanel& panel, const QRect& inWidget) {
    return inWidget.translated(widget->mapTo(panel.window(), QPoint(0, 0)) + panel.window()->nativeFrame().topLeft());
}

// The contrast a line's text keeps against what is right behind its words
// as the screen shows it (the picture, with the text's shadow and any shade
// over it): the text's colour laid over each pixel in and just around the
// ink that no glyph touches nor comes within 2 pixels of, over all but the
// hardest 2 % of those pixels.
double contrastBehindWords(const QImage& shown, const LockScreenPanel& panel, const QLabel* label, Rgba text) {
    const QImage glyphs = glyphsOf(label);
    const QPoint origin = onScreen(label, panel, label->rect()).topLeft();
    const QRect place = inkOf(glyphs).adjusted(-3, -3, 3, 3).intersected(glyphs.rect());
    const auto nearGlyph = [&glyphs](int x, int y) {
        for (int j = std::max(0, y - 2); j <= std::min(glyphs.height() - 1, y + 2); ++j) {
            for (int i = std::max(0, x - 2); i <= std::min(glyphs.width() - 1, x + 2); ++i) {
                if (qAlpha(glyphs.pixel(i, j)) > 0) return true;
            }
        }
        return false;
    };
    const auto over = [&text](double channel) { return text.alpha * text.white + (1 - text.alpha) * channel; };
    std::vector<double> contrasts;
    for (int y = place.top(); y <= place.bottom(); ++y) {
        for (int x = place.left(); x <= place.right(); ++x) {
            if (nearGlyph(x, y)) continue;
            const QRgb pixel = shown.pixel(origin + QPoint(x, y));
            const double r = qRed(pixel) / 255.0, g = qGreen(pixel) / 255.0, b = qBlue(pixel) / 255.0;
            contrasts.push_back(ImageLuminance::contrastRatio(
                ImageLuminance::relativeLuminance(over(r), over(g), over(b)), ImageLuminance::relativeLuminance(r, g, b)));
        }
    }
    if (contrasts.empty()) return 0;
    const auto at = contrasts.begin() + std::ptrdiff_t(contrasts.size() / 50);
    std::nth_element(contrasts.begin(), at, contrasts.end());
    return *at;
}

// The badge's padlock as the screen shows it: how it reads against what is
// right behind it on its disc. The padlock's own pixels are read where it
// covers the badge whole (away from its smoothed edge); behind it, every pixel
// of the disc in and just around it that the padlock does not come within 2
// pixels of. The contrast of the one with the other over all but the hardest
// 2 % of those, and whether the padlock is the lighter.
struct PadlockOnScreen {
    double contrast = 0;
    bool lighter = false;
};

PadlockOnScreen padlockOnScreen(const QImage& shown, const LockScreenPanel& panel) {
    const LockBadge* badge = panel.badge();
    QImage cover(badge->size(), QImage::Format_ARGB32_Premultiplied);
    cover.fill(Qt::transparent);
    {
        QPainter p(&cover);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillPath(badge->padlock(), Qt::black);
    }
    const auto coverAround = [&cover](int x, int y, int reach) {
        int least = 255, most = 0;
        for (int j = y - reach; j <= y + reach; ++j) {
            for (int i = x - reach; i <= x + reach; ++i) {
                const int a = cover.valid(i, j) ? qAlpha(cover.pixel(i, j)) : 0;
                least = std::min(least, a);
                most = std::max(most, a);
            }
        }
        return std::pair(least, most);
    };
    const QPoint origin = onScreen(badge, panel, badge->rect()).topLeft();
    const QPointF centre = QRectF(badge->rect()).center();
    const double disc = badge->width() / 2.0 - 3;  // inside the rim
    const QRect place = badge->padlock().boundingRect().toAlignedRect().adjusted(-3, -3, 3, 3);
    std::vector<double> ink, behind;
    for (int y = place.top(); y <= place.bottom(); ++y) {
        for (int x = place.left(); x <= place.right(); ++x) {
            const QRgb pixel = shown.pixel(origin + QPoint(x, y));
            const double luminance =
                ImageLuminance::relativeLuminance(qRed(pixel) / 255.0, qGreen(pixel) / 255.0, qBlue(pixel) / 255.0);
            if (coverAround(x, y, 1).first == 255) {
                ink.push_back(luminance);
            } else if (coverAround(x, y, 2).second == 0 &&
                       std::hypot(x + 0.5 - centre.x(), y + 0.5 - centre.y()) < disc) {
                behind.push_back(luminance);
            }
        }
    }
    if (ink.empty() || behind.empty()) return {};
    std::nth_element(ink.begin(), ink.begin() + std::ptrdiff_t(ink.size() / 2), ink.end());
    const double padlock = ink[ink.size() / 2];
    std::vector<double> contrasts;
    for (const double b : behind) contrasts.push_back(ImageLuminance::contrastRatio(padlock, b));
    const auto at = contrasts.begin() + std::ptrdiff_t(contrasts.size() / 50);
    std::nth_element(contrasts.begin(), at, contrasts.end());
    std::nth_element(behind.begin(), behind.begin() + std::ptrdiff_t(behind.size() / 2), behind.end());
    return {*at, padlock > behind[behind.size() / 2]};
}

// A lock's lines on the left monitor, where the panel holding the field is.
LinePlaces linePlaces(const std::string& server) {
    X11ScreenCapture capture(server);
    X11Lock lock(capture);
    lock.controller.lock(LockTrigger::manual());
    LinePlaces places;
    const LockScreenPanel* panel = lock.controller.activePanel();
    if (!panel) return places;
    const auto ink = [panel](const QLabel* label) { return onScreen(label, *panel, inkOf(glyphsOf(label))); };
    places = {ink(panel->timeLabel()), ink(panel->dateLabel()), ink(panel->titleLabel()),
              ink(panel->subtitleLabel()), onScreen(panel->passwordField(), *panel, panel->passwordField()->rect()),
              onScreen(panel->badge(), *panel, panel->badge()->rect())};
    lock.controller.unlock(false);
    return places;
}

// A dark desktop with one light window in the middle of each monitor, its
// top edge at `edge`, as an editor or a browser on a dark wallpaper.
QImage mixedDesktop(int edge) {
    QImage page = textDesktop(QColor(24, 26, 30), QColor(40, 44, 52), QColor(200, 200, 200));
    const QImage window = textDesktop(QColor(252, 252, 252), QColor(232, 236, 242), QColor(30, 30, 30));
    QPainter p(&page);
    for (int monitor = 0; monitor < 2; ++monitor) {
        const QRect place(monitor * kWidth + 140, edge, kWidth - 280, kHeight - 30 - edge);
        p.drawImage(place.topLeft(), window, QRect(QPoint(0, 0), place.size()));
    }
    return page;
}

// Each monitor tiled: a dark terminal on its left half, a white page on its
// right, the line between them right through the middle of the lock's lines.
QImage tiledDesktop() {
    QImage page = textDesktop(QColor(252, 252, 252), QColor(236, 238, 242), QColor(30, 30, 30));
    const QImage terminal = textDesktop(QColor(22, 24, 28), QColor(22, 24, 28), QColor(190, 220, 190));
    QPainter p(&page);
    for (int monitor = 0; monitor < 2; ++monitor)
        p.drawImage(QPoint(monitor * kWidth, 0), terminal, QRect(0, 0, kWidth / 2, kHeight));
    return page;
}

// A dark desktop crossed by bright bands, edges through lines that no colour
// of text reads over whole: one from the middle of the time's digits to the
// middle of the title's letters, and a narrower one, a sunlit horizon, from
// the subtitle's middle to the field's.
QImage brightBandsDesktop(const LinePlaces& at) {
    QImage page = textDesktop(QColor(24, 26, 30), QColor(40, 44, 52), QColor(200, 200, 200));
    QPainter p(&page);
    const auto band = [&](const QRect& from, const QRect& to, QColor colour) {
        p.fillRect(0, from.center().y(), page.width(), to.center().y() - from.center().y(), colour);
    };
    band(at.time, at.title, QColor(246, 244, 236));
    band(at.subtitle, at.field, QColor(255, 250, 230));
    return page;
}

// A dark desktop with a bright sun right behind the badge, and nothing but
// the dark around it: no line stands near the sun, only the padlock.
QImage sunBehindBadgeDesktop(const LinePlaces& at) {
    QImage page = textDesktop(QColor(24, 26, 30), QColor(40, 44, 52), QColor(200, 200, 200));
    QPainter p(&page);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 250, 232));
    for (int monitor = 0; monitor < 2; ++monitor)
        p.drawEllipse(QPointF(at.badge.center()) + QPointF(monitor * kWidth, 0), 34, 34);
    return page;
}

// A photograph-like desktop: a dark sky over a bright band across the height
// of the lock's panel (snow, a sunlit shore), dark ground below it, and soft
// blotches of colour all over, as a photograph has.
QImage photoDesktop() {
    QImage page(2 * kWidth, kHeight, QImage::Format_RGB32);
    QPainter p(&page);
    QLinearGradient sky(0, 0, 0, kHeight);
    sky.setColorAt(0, QColor(22, 34, 58));
    sky.setColorAt(0.36, QColor(70, 86, 112));
    sky.setColorAt(0.40, QColor(236, 232, 222));
    sky.setColorAt(0.76, QColor(250, 246, 236));
    sky.setColorAt(0.80, QColor(58, 48, 36));
    sky.setColorAt(1, QColor(28, 24, 20));
    p.fillRect(page.rect(), sky);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // The same blotches every run.
    std::uint32_t seed = 51;
    const auto next = [&seed](int below) {
        seed = seed * 1664525u + 1013904223u;
        return int((seed >> 8) % std::uint32_t(below));
    };
    for (int i = 0; i < 90; ++i) {
        const int x = next(2 * kWidth), y = next(kHeight), r = 10 + next(40);
        const QColor under = page.pixelColor(std::clamp(x, 0, 2 * kWidth - 1), y);
        p.setBrush(QColor::fromHsv(next(360), 60 + next(80), std::clamp(under.value() + next(60) - 30, 0, 255), 150));
        p.drawEllipse(QPoint(x, y), r, r);
    }
    return page;
}

enum class DesktopKind {
    light,
    dark,
    tiled,
    edgeUnderTime,
    edgeUnderDate,
    edgeUnderTitle,
    edgeUnderSubtitle,
    photo,
    brightBands,
    sunBehindBadge
};

struct LinesDesktop {
    const char* name;
    DesktopKind kind;
};

void PrintTo(const LinesDesktop& desktop, std::ostream* out) {
    *out << desktop.name;
}

QImage desktopOf(DesktopKind kind, const LinePlaces& at) {
    // The light window's top edge halfway between two lines.
    const auto between = [](const QRect& above, const QRect& below) { return (above.bottom() + below.top()) / 2; };
    switch (kind) {
        case DesktopKind::light: return textDesktop(QColor(250, 250, 250), QColor(228, 232, 238), QColor(20, 20, 20));
        case DesktopKind::dark: return textDesktop(QColor(30, 30, 30), QColor(48, 52, 58), QColor(210, 210, 210));
        case DesktopKind::tiled: return tiledDesktop();
        case DesktopKind::edgeUnderTime: return mixedDesktop(between(at.time, at.date));
        case DesktopKind::edgeUnderDate: return mixedDesktop(between(at.date, at.title));
        case DesktopKind::edgeUnderTitle: return mixedDesktop(between(at.title, at.subtitle));
        case DesktopKind::edgeUnderSubtitle: return mixedDesktop(between(at.subtitle, at.field));
        case DesktopKind::photo: return photoDesktop();
        case DesktopKind::brightBands: return brightBandsDesktop(at);
        case DesktopKind::sunBehindBadge: return sunBehindBadgeDesktop(at);
    }
    return {};
}

// How strong the shade over the window's picture is at a point of the window,
// as the screen shows it: what the shade's tone takes of the picture's
// pixel. None where the picture is too near the tone to tell.
std::optional<double> shadeAt(const QImage& shown, const LockScreenPanel& panel, const LockLineLook& look, QPoint at) {
    const auto* view = panel.window()->findChild<LockBlurBackgroundView*>();
    if (!view || !view->picture().valid(at)) return std::nullopt;
    const double under = qGray(view->picture().pixel(at));
    const double over = qGray(shown.pixel(at + panel.window()->nativeFrame().topLeft()));
    const double tone = look.appearance == LockForegroundAppearance::light ? 0 : 255;
    if (std::abs(tone - under) < 120) return std::nullopt;
    return (over - under) / (tone - under);
}

// The lines stand on one shade, a dimming of what is behind the whole column:
// as strong beside every line, out to the widest line, as under it, and
// fading so gradually that no edge of it shows (not a box per line, nor a
// box for them all).
void expectOneSoftShade(const QImage& shown, const LockScreenPanel& panel) {
    using Line = LockScreenPanel::Line;
    const LockLineLook look = panel.look(Line::time);
    std::vector<std::pair<Line, const QLabel*>> lines{{Line::time, panel.timeLabel()}, {Line::date, panel.dateLabel()}};
    if (panel.isActive()) {
        lines.emplace_back(Line::title, panel.titleLabel());
        lines.emplace_back(Line::subtitle, panel.subtitleLabel());
    }
    int widest = 0;
    for (const auto& [line, label] : lines) {
        EXPECT_EQ(panel.look(line), look) << label->text().toStdString() << ": every line on the same shade";
        widest = std::max(widest, inkOf(glyphsOf(label)).width() / 2);
    }
    if (look.shade < 0.05) return;
    const int centre = panel.window()->width() / 2;
    const auto inWindow = [&](const QLabel* label, QPoint at) { return label->mapTo(panel.window(), at); };
    // Beside each line, as far out as the widest reaches: the shade is whole there.
    for (const auto& [line, label] : lines) {
        const int y = inWindow(label, inkOf(glyphsOf(label)).center()).y();
        for (const int side : {-1, 1}) {
            const auto a = shadeAt(shown, panel, look, QPoint(centre + side * (widest + 6), y));
            if (a) {
                EXPECT_GE(*a, 0.85 * look.shade) << label->text().toStdString() << " side " << side;
            }
        }
    }
    // Down the column beside the lines, from well above the time to the field:
    // from row to row the shade changes by little.
    const int top = inWindow(panel.timeLabel(), inkOf(glyphsOf(panel.timeLabel())).topLeft()).y() - 120;
    const int bottom = panel.isActive() ? panel.passwordField()->mapTo(panel.window(), QPoint(0, 0)).y() - 3
                                        : inWindow(panel.dateLabel(), inkOf(glyphsOf(panel.dateLabel())).bottomLeft()).y() + 120;
    for (const int side : {-1, 1}) {
        const int x = centre + side * (widest + 14);
        std::optional<double> previous;
        double steepest = 0;
        int at = 0;
        for (int y = std::max(0, top); y < std::min(bottom, panel.window()->height()); ++y) {
            const auto a = shadeAt(shown, panel, look, QPoint(x, y));
            if (a && previous && std::abs(*a - *previous) > steepest) {
                steepest = std::abs(*a - *previous);
                at = y;
            }
            previous = a;
        }
        EXPECT_LE(steepest, 0.03) << "an edge across the shade at row " << at << ", side " << side;
    }
}

class EveryLineOnX11 : public testing::TestWithParam<LinesDesktop> {};

// Over light, dark, photograph-like and bright-banded desktops, and dark ones
// with a light window whose top edge runs between any two lines, at the
// lightest blur, the default and the strongest, on one monitor and on two:
// once the frost has settled, every line of the lock's words (the time and
// the date on each monitor, the title, the subtitle and the field's hint on
// the one holding the field) keeps at least 3:1 against what is right behind
// its words, read from the screen by another program. Each line reads in its
// own foreground, over a shade where no colour of text would; over a light or
// a dark desktop none needs a shade. The badge's padlock is drawn in the
// lines' foreground and keeps 3:1 against its disc as the screen shows it,
// over the tone before the frost and over the frosted picture after it.
TEST_P(EveryLineOnX11, KeepsThreeToOneAtEveryLevelOnOneMonitorAndOnTwo) {
    World& w = world();
    if (!w.app) GTEST_SKIP() << "Xvfb could not be started";
    ASSERT_TRUE(QTest::qWaitFor([] { return QGuiApplication::screens().size() == 2; }, 5000));
    const LinesDesktop desktop = GetParam();
    const LinePlaces places = linePlaces(w.server.name);
    ASSERT_FALSE(places.title.isEmpty() || places.field.isEmpty());
    const Window page = pageWindow(w.desktop, desktopOf(desktop.kind, places));
    const bool plain = desktop.kind == DesktopKind::light || desktop.kind == DesktopKind::dark;
    X11ScreenCapture onlooker(w.server.name);
    const std::filesystem::path shots = TARNWICK_SCREENSHOT_DIR;
    std::filesystem::create_directories(shots);
    struct Level {
        const char* name;
        LockBackgroundSettings settings;
    };
    const Level levels[] = {{"level-0.2", blurAt(0.2)}, {"default", LockBackgroundSettings{}}, {"level-1.0", blurAt(1.0)}};
    for (const int monitors : {2, 1}) {
        if (monitors == 1) test::deleteMonitor(w.desktop, "RIGHT");
        XSync(w.desktop, False);
        ASSERT_TRUE(QTest::qWaitFor([&] { return int(QGuiApplication::screens().size()) == monitors; }, 5000));
        for (const Level& level : levels) {
            const std::string name = std::string(desktop.name) + "-" + level.name + "-" + std::to_string(monitors);
            SCOPED_TRACE(name);
            X11ScreenCapture capture(w.server.name);
            HeldCapture held(capture);
            X11Lock lock(held, level.settings);
            LockerController& controller = lock.controller;
            controller.lock(LockTrigger::manual());
            ASSERT_EQ(int(controller.panels().size()), monitors);
            LockScreenPanel* active = controller.activePanel();
            ASSERT_NE(active, nullptr);
            // Whether the screen shows `widget` of the active panel as its window draws it now.
            const auto drawnAsShown = [&](const QImage& screen, const QWidget* widget) {
                const QImage drawn = active->window()->grab().toImage();
                const QPoint offset = active->window()->nativeFrame().topLeft();
                const QRect place = onScreen(widget, *active, widget->rect()).translated(-offset);
                for (int y = place.top(); y <= place.bottom(); y += 2) {
                    for (int x = place.left(); x <= place.right(); x += 2) {
                        if (std::abs(qGray(drawn.pixel(x, y)) - qGray(screen.pixel(QPoint(x, y) + offset))) > 8)
                            return false;
                    }
                }
                return true;
            };
            const auto padlockReads = [&](const QImage& screen, const char* when) {
                const LockLineLook look = active->look(LockScreenPanel::Line::time);
                const PadlockOnScreen padlock = padlockOnScreen(screen, *active);
                EXPECT_EQ(padlock.lighter, look.appearance == LockForegroundAppearance::light)
                    << when << ": the padlock in the lines' foreground";
                EXPECT_GE(padlock.contrast, 3.0) << when << ": the padlock, shade " << look.shade;
            };
            // Before the frost: the tone, while the copy's read is held back.
            QImage shown;
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    const auto* view = active->window()->findChild<LockBlurBackgroundView*>();
                    shown = onlooker.capture(QRect(0, 0, 2 * kWidth, kHeight));
                    return view && !view->hasPicture() && !shown.isNull() &&
                           (shown.pixel(active->window()->nativeFrame().topLeft() + QPoint(30, kHeight - 30)) &
                            0xffffff) == (view->tone().rgb() & 0xffffff) &&
                           drawnAsShown(shown, active->badge());
                },
                10000))
                << "the tone and the padlock on the screen";
            shown.copy(0, 0, monitors * kWidth, kHeight)
                .save(QString::fromStdString((shots / ("lock-lines-" + name + "-tone.png")).string()), "PNG");
            padlockReads(shown, "over the tone");
            held.release();
            ASSERT_TRUE(picturesOnScreen(controller, onlooker, shown));
            // Settled: the screen shows the lines as the windows draw them now.
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    shown = onlooker.capture(QRect(0, 0, 2 * kWidth, kHeight));
                    for (const auto& panel : controller.panels()) {
                        const QImage drawn = panel->window()->grab().toImage();
                        const QPoint offset = panel->window()->nativeFrame().topLeft();
                        std::vector<const QWidget*> settled{panel->timeLabel(), panel->dateLabel()};
                        if (panel.get() == active) settled.push_back(panel->badge());
                        for (const QWidget* label : settled) {
                            const QRect place = onScreen(label, *panel, label->rect()).translated(-offset);
                            for (int y = place.top(); y <= place.bottom(); y += 3) {
                                for (int x = place.left(); x <= place.right(); x += 3) {
                                    const QRgb a = drawn.pixel(x, y), b = shown.pixel(QPoint(x, y) + offset);
                                    if (std::abs(qGray(a) - qGray(b)) > 8) return false;
                                }
                            }
                        }
                    }
                    return true;
                },
                30000))
                << "the lines as drawn reach the screen";
            // Only where there are monitors: with one, the rest of the X screen is no monitor's.
            shown.copy(0, 0, monitors * kWidth, kHeight)
                .save(QString::fromStdString((shots / ("lock-lines-" + name + ".png")).string()), "PNG");
            ASSERT_EQ(controller.activePanel(), active);
            padlockReads(shown, "over the frosted picture");
            for (const auto& panel : controller.panels()) {
                SCOPED_TRACE(panel->displayName().toStdString());
                using Line = LockScreenPanel::Line;
                const auto readable = [&](Line line, QLabel* label, LockTextRole role) {
                    const LockLineLook look = panel->look(line);
                    const auto colours = LockForegroundColors::forAppearance(look.appearance);
                    const double contrast = contrastBehindWords(shown, *panel, label,
                                                                role == LockTextRole::primary ? colours.primary
                                                                                              : colours.secondary);
                    EXPECT_GE(contrast, 3.0) << label->text().toStdString() << ", shade " << look.shade;
                    if (plain) {
                        EXPECT_EQ(look.shade, 0) << label->text().toStdString();
                    }
                };
                expectOneSoftShade(shown, *panel);
                readable(Line::time, panel->timeLabel(), LockTextRole::primary);
                readable(Line::date, panel->dateLabel(), LockTextRole::secondary);
                if (panel.get() != controller.activePanel()) continue;
                readable(Line::title, panel->titleLabel(), LockTextRole::primary);
                readable(Line::subtitle, panel->subtitleLabel(), LockTextRole::secondary);
                // The hint, dark grey on the plain white field, whatever is behind it.
                QLineEdit* field = panel->passwordField();
                ASSERT_NE(field, nullptr);
                EXPECT_GE(shownContrast(shown, onScreen(field, *panel, field->rect().adjusted(8, 5, -8, -5)), true), 3.0)
                    << "the hint";
            }
            controller.unlock(false);
        }
    }
    test::setMonitor(w.desktop, "RIGHT", kWidth, kWidth, kHeight, false);
    XDestroyWindow(w.desktop, page);
    XSync(w.desktop, False);
    ASSERT_TRUE(QTest::qWaitFor([] { return QGuiApplication::screens().size() == 2; }, 5000));
}

INSTANTIATE_TEST_SUITE_P(Desktops, EveryLineOnX11,
                         testing::Values(LinesDesktop{"light", DesktopKind::light},
                                         LinesDesktop{"dark", DesktopKind::dark},
                                         LinesDesktop{"tiled", DesktopKind::tiled},
                                         LinesDesktop{"windowEdgeBetweenTimeAndDate", DesktopKind::edgeUnderTime},
                                         LinesDesktop{"windowEdgeBetweenDateAndTitle", DesktopKind::edgeUnderDate},
                                         LinesDesktop{"windowEdgeBetweenTitleAndSubtitle", DesktopKind::edgeUnderTitle},
                                         LinesDesktop{"windowEdgeBetweenSubtitleAndHint", DesktopKind::edgeUnderSubtitle},
                                         LinesDesktop{"photo", DesktopKind::photo},
                                         LinesDesktop{"brightBands", DesktopKind::brightBands},
                                         LinesDesktop{"sunBehindBadge", DesktopKind::sunBehindBadge}),
                         [](const testing::TestParamInfo<LinesDesktop>& info) { return std::string(info.param.name); });

// Over a light desktop the lock's first frames show a flat tone about as
// bright as the frosted picture that follows, and the text chosen over the
// tone is the text that stays: no frame read from the screen between the two
// shows the title, the subtitle or the clock in the other foreground.
TEST(LockBackgroundOnX11, OverALightDesktopTheTextChosenOverTheToneStaysWhenTheFrostArrives) {
    World& w = world();
    if (!w.app) GTEST_SKIP() << "Xvfb could not be started";
    ASSERT_TRUE(QTest::qWaitFor([] { return QGuiApplication::screens().size() == 2; }, 5000));
    const Window page =
        pageWindow(w.desktop, textDesktop(QColor(250, 250, 250), QColor(228, 232, 238), QColor(20, 20, 20)));
    X11ScreenCapture onlooker(w.server.name);
    X11ScreenCapture capture(w.server.name);
    HeldCapture held(capture);
    X11Lock lock(held);
    LockerController& controller = lock.controller;
    controller.lock(LockTrigger::manual());
    LockScreenPanel* panel = controller.activePanel();
    ASSERT_NE(panel, nullptr);
    auto* view = panel->window()->findChild<LockBlurBackgroundView*>();
    ASSERT_NE(view, nullptr);
    const QPoint origin = panel->window()->nativeFrame().topLeft();
    const QPoint corner = origin + QPoint(30, kHeight - 30);
    std::vector<QRect> lines;
    for (QLabel* label : {panel->titleLabel(), panel->subtitleLabel(), panel->timeLabel(), panel->dateLabel()})
        lines.emplace_back(QRect(label->mapTo(panel->window(), QPoint(0, 0)), label->size()).translated(origin));
    // Every line in dark text, at 3:1 at least, in a frame read from the screen.
    const auto darkTextIn = [&](const QImage& frame) {
        return std::all_of(lines.begin(), lines.end(),
                           [&](const QRect& line) { return shownContrast(frame, line, true) >= 3.0; });
    };
    const QRect all(0, 0, 2 * kWidth, kHeight);
    const std::filesystem::path shots = TARNWICK_SCREENSHOT_DIR;
    std::filesystem::create_directories(shots);

    // The tone, while the copy's read is held back.
    QImage frame;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            frame = onlooker.capture(all);
            return !frame.isNull() && (frame.pixel(corner) & 0xffffff) == (view->tone().rgb() & 0xffffff);
        },
        5000))
        << "the tone on the screen";
    frame.save(QString::fromStdString((shots / "lock-tone-light-desktop.png").string()), "PNG");
    EXPECT_GT(qGray(view->tone().rgb()), 110) << "a light desktop gives a light tone, not black";
    EXPECT_EQ(panel->appearance(), LockForegroundAppearance::dark);
    EXPECT_EQ(panel->look(LockScreenPanel::Line::time).appearance, LockForegroundAppearance::dark);
    int frames = 0;
    for (int i = 0; i < 5; ++i, ++frames) {
        frame = onlooker.capture(all);
        EXPECT_TRUE(darkTextIn(frame)) << "frame " << frames << " over the tone";
    }

    // Every frame from the read's release until the picture is on the screen, and one after.
    held.release();
    bool pictured = false;
    QElapsedTimer waited;
    waited.start();
    for (int after = 0; after < 2;) {
        frame = onlooker.capture(all);
        ASSERT_FALSE(frame.isNull());
        EXPECT_TRUE(darkTextIn(frame)) << "frame " << frames;
        ++frames;
        if (!pictured) {
            pictured = view->hasPicture() && frame.pixel(corner) == panel->window()->grab().toImage().pixel(30, kHeight - 30);
            if (pictured) frame.save(QString::fromStdString((shots / "lock-frost-light-desktop.png").string()), "PNG");
        }
        if (pictured) ++after;
        QCoreApplication::processEvents();
        ASSERT_LT(waited.elapsed(), 20000) << "the picture never showed";
    }
    EXPECT_NEAR(qGray(view->tone().rgb()), qGray(frame.pixel(corner)), 12) << "the tone about as bright as the frost";
    controller.unlock(false);
    XDestroyWindow(w.desktop, page);
    XSync(w.desktop, False);
}

// The monitor holding the field goes and another comes over half of each old
// one. Its window shows its part of the copy taken as the lock began, cut to
// its place: nothing of the lock itself (its clock, its veil once more).
TEST(LockBackgroundOnX11, AWindowForANewMonitorShowsItsPartOfTheCopyFromTheStart) {
    World& w = world();
    if (!w.app) GTEST_SKIP() << "Xvfb could not be started";
    ASSERT_TRUE(QTest::qWaitFor([] { return QGuiApplication::screens().size() == 2; }, 5000));
    // Bands 100 pixels wide, each a colour of its own: every column tells where it is.
    QImage bands(2 * kWidth, kHeight, QImage::Format_RGB32);
    for (int x = 0; x < bands.width(); x += 100)
        QPainter(&bands).fillRect(x, 0, 100, kHeight, QColor::fromHsv((x / 100) * 45 % 360, 180, 90 + (x / 100) % 3 * 60));
    const Window page = pageWindow(w.desktop, bands);
    struct Monitors {
        Display* d;
        ~Monitors() {
            test::deleteMonitor(d, "MIDDLE");
            test::setMonitor(d, "LEFT", 0, kWidth, kHeight, true);
            test::setMonitor(d, "RIGHT", kWidth, kWidth, kHeight, false);
        }
    } restore{w.desktop};

    X11ScreenCapture capture(w.server.name);
    X11Lock lock(capture);
    lock.options.unlockDisplayName = "RIGHT";
    LockerController& controller = lock.controller;
    X11ScreenCapture onlooker(w.server.name);
    const std::filesystem::path shots = TARNWICK_SCREENSHOT_DIR;
    std::filesystem::create_directories(shots);
    const auto viewOn = [&](const char* name) -> LockBlurBackgroundView* {
        for (const auto& panel : controller.panels()) {
            if (panel->displayName() == name) return panel->window()->findChild<LockBlurBackgroundView*>();
        }
        return nullptr;
    };

    controller.lock(LockTrigger::manual());
    ASSERT_EQ(controller.activePanel()->displayName(), "RIGHT");
    QImage shown;
    ASSERT_TRUE(picturesOnScreen(controller, onlooker, shown));
    // The copy as the first windows show it, by where on the screen.
    const QImage left = viewOn("LEFT")->picture(), right = viewOn("RIGHT")->picture();
    const auto atStart = [&](QPoint at) { return at.x() < kWidth ? left.pixel(at) : right.pixel(at - QPoint(kWidth, 0)); };
    // How far a window's picture is from the copy as it was shown at its place, at its worst.
    const auto offBy = [&](const QImage& picture, QPoint origin) {
        int worst = 0;
        for (int y = 10; y < picture.height(); y += 37) {
            for (int x = 3; x < picture.width(); x += 11) {
                const QRgb got = picture.pixel(x, y), want = atStart(origin + QPoint(x, y));
                worst = std::max({worst, std::abs(qRed(got) - qRed(want)), std::abs(qGreen(got) - qGreen(want)),
                                  std::abs(qBlue(got) - qBlue(want))});
            }
        }
        return worst;
    };

    test::deleteMonitor(w.desktop, "RIGHT");
    test::setMonitor(w.desktop, "MIDDLE", kWidth / 2, kWidth, kHeight, false);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return controller.panels().size() == 2 && viewOn("MIDDLE") && viewOn("MIDDLE")->hasPicture() &&
                   !viewOn("RIGHT");
        },
        5000));
    ASSERT_NE(controller.activePanel(), nullptr);
    EXPECT_NE(controller.activePanel()->displayName(), "RIGHT") << "the field moved";
    const QImage middle = viewOn("MIDDLE")->picture();
    ASSERT_EQ(middle.size(), QSize(kWidth, kHeight));
    EXPECT_LE(offBy(middle, QPoint(kWidth / 2, 0)), 4) << "the new monitor's window shows the copy at its place";
    // On the screen too, where no other window and no text stands over it.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            shown = onlooker.capture(QRect(0, 0, 2 * kWidth, kHeight));
            return !shown.isNull() && (shown.pixel(1100, 20) & 0xffffff) == (middle.pixel(700, 20) & 0xffffff) &&
                   (shown.pixel(1180, kHeight - 10) & 0xffffff) == (middle.pixel(780, kHeight - 10) & 0xffffff);
        },
        5000));
    shown.save(QString::fromStdString((shots / "lock-background-x11-new-monitor.png").string()), "PNG");

    controller.unlock(false);
    XDestroyWindow(w.desktop, page);
    XSync(w.desktop, False);
}

// What the server keeps in pictures (pixmaps) for this process's connections,
// as the server tells any client that asks; -1 when it cannot tell.
long long pixmapBytesOfThisProcess(Display* d) {
    XResClientIdSpec everyone{0, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* ids = nullptr;
    if (XResQueryClientIds(d, 1, &everyone, &count, &ids) != Success) return -1;
    long long total = 0;
    for (long i = 0; i < count; ++i) {
        if (XResGetClientPid(&ids[i]) != ::getpid()) continue;
        unsigned long bytes = 0;
        if (!XResQueryClientPixmapBytes(d, ids[i].spec.client, &bytes)) return -1;
        total += static_cast<long long>(bytes);
    }
    XResClientIdsDestroy(count, ids);
    return total;
}

// The screen copy behind the blur is a screen-sized picture on the server:
// once the lock has read it, and surely once the lock is gone, the server
// holds no more for this program than before the lock.
TEST(LockBackgroundOnX11, AfterTheUnlockTheServerKeepsNoPictureOfTheLock) {
    World& w = world();
    if (!w.app) GTEST_SKIP() << "Xvfb could not be started";
    ASSERT_TRUE(QTest::qWaitFor([] { return QGuiApplication::screens().size() == 2; }, 5000));
    const Window page = colouredWindow(w.desktop, 0, 0x808890);
    XSync(w.desktop, False);
    X11ScreenCapture capture(w.server.name);
    X11Lock lock(capture);
    LockerController& controller = lock.controller;
    X11ScreenCapture onlooker(w.server.name);
    const long long before = pixmapBytesOfThisProcess(w.desktop);
    ASSERT_GE(before, 0) << "the server tells no client's pixmaps";

    controller.lock(LockTrigger::manual());
    QImage shown;
    ASSERT_TRUE(picturesOnScreen(controller, onlooker, shown));
    controller.unlock(false);
    long long after = -1;
    // The copy is freed as its read ends, off the GUI thread; the guard only ends the wait.
    const bool back = QTest::qWaitFor(
        [&] {
            after = pixmapBytesOfThisProcess(w.desktop);
            return after >= 0 && after <= before;
        },
        10000);
    EXPECT_TRUE(back) << "pixmaps before the lock " << before << " bytes, after the unlock " << after;
    XDestroyWindow(w.desktop, page);
    XSync(w.desktop, False);
}

}  // namespace
}  // namespace tarnwick
