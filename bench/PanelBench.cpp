// The panel against the bare window system, side by side in one run on a
// virtual X server the program starts itself (the offscreen platform where
// there is none): opening the panel the first time (it is built then) and
// the later times (placed and shown), each up to its first painted frame,
// against showing an empty frameless window of the same size; and drawing the
// tray padlock, alone and with its keep-awake mark, against filling an empty
// image of the same size.

#include <stdlib.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QWidget>
#include <cstdio>
#include <memory>
#include <string>

#include "BenchRatio.h"
#include "ChildProcesses.h"
#include "MenuBar/MenuBarController.h"
#include "MenuBar/PanelWindow.h"
#include "MenuBar/StatusIcon.h"
#include "Metrics/MetricsSampler.h"
#include "Platform.h"
#include "Settings/AppSettings.h"
#include "memory/MemorySystemMetrics.h"

using namespace tarnwick;

namespace {

struct World {
    std::unique_ptr<Platform> platform = makeMemoryPlatform();
    AppSettings settings{*platform->defaults, *platform->loginItem};
    MetricsSampler metrics{std::make_unique<MemorySystemMetrics>()};
    StubAgentStatusProvider agents;
    StubCompanionStatusProvider companion;
};

// Counts the paint events a window receives.
struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) ++paints;
        return false;
    }
};

void settle() {
    QCoreApplication::sendPostedEvents();
    QApplication::processEvents();
}

// Until the window has painted its first frame since `before`.
void untilPainted(const PaintCounter& counter, int before) {
    while (counter.paints == before) QApplication::processEvents(QEventLoop::AllEvents, 5);
}

// The baseline: a frameless translucent window that paints nothing but the
// clearing of its own background.
struct EmptyFramelessWindow : QWidget {
    EmptyFramelessWindow() : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
        setAttribute(Qt::WA_TranslucentBackground);
    }
};

QSize panelSize() {
    World w;
    MenuBarController bar(PanelState{}, w.settings, w.agents, w.companion, w.metrics, PanelActions{});
    bar.open();
    settle();
    return bar.panel()->size();
}

// The opening sides are timed on the wall clock up to the first painted
// frame, which waits on the X server; closing and building ahead are not counted.
bench::Measured firstOpen() {
    auto w = std::make_shared<World>();
    return {"FirstOpen",
            [w](int n) {
                double counted = 0;
                for (int i = 0; i < n; ++i) {
                    auto bar = std::make_unique<MenuBarController>(PanelState{}, w->settings, w->agents, w->companion,
                                                                   w->metrics, PanelActions{});
                    settle();
                    PaintCounter counter;
                    const double start = bench::wallSeconds();
                    bar->open();
                    bar->panel()->installEventFilter(&counter);
                    untilPainted(counter, 0);
                    counted += bench::wallSeconds() - start;
                    bar.reset();
                    settle();
                }
                return counted;
            },
            "wall time per opening"};
}

struct OpenPanel {
    World w;
    MenuBarController bar{PanelState{}, w.settings, w.agents, w.companion, w.metrics, PanelActions{}};
    PaintCounter counter;
    OpenPanel() {
        bar.open();
        settle();
        bar.panel()->installEventFilter(&counter);
    }
};

bench::Measured laterOpen() {
    auto panel = std::make_shared<OpenPanel>();
    return {"LaterOpen",
            [panel](int n) {
                double counted = 0;
                for (int i = 0; i < n; ++i) {
                    panel->bar.close(false);
                    settle();
                    const int before = panel->counter.paints;
                    const double start = bench::wallSeconds();
                    panel->bar.open();
                    untilPainted(panel->counter, before);
                    counted += bench::wallSeconds() - start;
                }
                return counted;
            },
            "wall time per opening"};
}

struct ShownWindow {
    EmptyFramelessWindow window;
    PaintCounter counter;
    explicit ShownWindow(QSize size) {
        window.resize(size);
        window.installEventFilter(&counter);
    }
};

bench::Measured emptyWindow() {
    auto shown = std::make_shared<ShownWindow>(panelSize());
    return {"EmptyWindow",
            [shown](int n) {
                double counted = 0;
                for (int i = 0; i < n; ++i) {
                    shown->window.hide();
                    settle();
                    const int before = shown->counter.paints;
                    const double start = bench::wallSeconds();
                    shown->window.show();
                    untilPainted(shown->counter, before);
                    counted += bench::wallSeconds() - start;
                }
                return counted;
            },
            "wall time per opening"};
}

const QColor kInk(20, 20, 20);

// The same image made and painted on, with nothing drawn: what any icon
// drawn on demand costs before its figure.
QImage emptyImage(int width) {
    QImage img(width, 16, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.end();
    return img;
}

bench::Measured padlockIcon() {
    return {"PadlockIcon", bench::eachIteration([] {
                benchmark::DoNotOptimize(StatusIcon::image(StatusIconState::agentsRunning(2), 16, kInk));
            })};
}

bench::Measured padlockWithMark() {
    return {"PadlockWithMark", bench::eachIteration([] {
                benchmark::DoNotOptimize(
                    StatusIcon::image(StatusIconState::locked(), AwakeBadge::keepingAwake, 16, kInk));
            })};
}

bench::Measured emptyImageOf(const std::string& name, int width) {
    return {name, bench::eachIteration([width] { benchmark::DoNotOptimize(emptyImage(width)); })};
}

}  // namespace

int main(int argc, char** argv) {
    test::VirtualDisplay display;
    if (display.start()) {
        ::setenv("DISPLAY", display.name().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::unsetenv("WAYLAND_DISPLAY");
        std::printf("panel: on the virtual X server %s\n", display.name().c_str());
    } else {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        std::printf("panel: no virtual X server; on the offscreen platform\n");
    }
    QApplication app(argc, argv);
    // The first open builds the whole tree; later ones only place, lay out
    // and paint it (its chrome from a cache) and take the picture the opening
    // growth scales. Each opening is one sample of tens of milliseconds.
    constexpr int kOpenings = 61;
    bench::interleavedRatio(firstOpen(), emptyWindow(), 25.0, true, kOpenings);
    bench::interleavedRatio(laterOpen(), emptyWindow(), 8.0, true, kOpenings);
    bench::interleavedRatio(padlockIcon(), emptyImageOf("EmptyImage16", 16), 30.0, true);
    bench::interleavedRatio(padlockWithMark(), emptyImageOf("EmptyImageMarked", StatusIcon::kMarkWidth16 + 19), 50.0,
                            true);
    return bench::exitStatus();
}
