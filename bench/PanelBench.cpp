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

void FirstOpen(benchmark::State& state) {
    World w;
    for (auto _ : state) {
        state.PauseTiming();
        auto bar = std::make_unique<MenuBarController>(PanelState{}, w.settings, w.agents, w.companion, w.metrics,
                                                       PanelActions{});
        settle();
        PaintCounter counter;
        state.ResumeTiming();
        bar->open();
        bar->panel()->installEventFilter(&counter);
        untilPainted(counter, 0);
        state.PauseTiming();
        bar.reset();
        settle();
        state.ResumeTiming();
    }
}

void LaterOpen(benchmark::State& state) {
    World w;
    MenuBarController bar(PanelState{}, w.settings, w.agents, w.companion, w.metrics, PanelActions{});
    bar.open();
    settle();
    PaintCounter counter;
    bar.panel()->installEventFilter(&counter);
    for (auto _ : state) {
        state.PauseTiming();
        bar.close(false);
        settle();
        const int before = counter.paints;
        state.ResumeTiming();
        bar.open();
        untilPainted(counter, before);
    }
}

void EmptyWindow(benchmark::State& state) {
    const QSize size = panelSize();
    EmptyFramelessWindow window;
    window.resize(size);
    PaintCounter counter;
    window.installEventFilter(&counter);
    for (auto _ : state) {
        state.PauseTiming();
        window.hide();
        settle();
        const int before = counter.paints;
        state.ResumeTiming();
        window.show();
        untilPainted(counter, before);
    }
}

const QColor kInk(20, 20, 20);

void PadlockIcon(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(StatusIcon::image(StatusIconState::agentsRunning(2), 16, kInk));
}

void PadlockWithMark(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(StatusIcon::image(StatusIconState::locked(), AwakeBadge::keepingAwake, 16, kInk));
}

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

void EmptyImage16(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(emptyImage(16));
}

void EmptyImageMarked(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(emptyImage(StatusIcon::kMarkWidth16 + 19));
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
    for (auto* b :
         {benchmark::RegisterBenchmark("FirstOpen", FirstOpen), benchmark::RegisterBenchmark("LaterOpen", LaterOpen),
          benchmark::RegisterBenchmark("EmptyWindow", EmptyWindow)})
        b->Unit(benchmark::kMicrosecond)->Repetitions(3)->ReportAggregatesOnly(true);
    for (auto* b : {benchmark::RegisterBenchmark("PadlockIcon", PadlockIcon),
                    benchmark::RegisterBenchmark("EmptyImage16", EmptyImage16),
                    benchmark::RegisterBenchmark("PadlockWithMark", PadlockWithMark),
                    benchmark::RegisterBenchmark("EmptyImageMarked", EmptyImageMarked)})
        b->Unit(benchmark::kMicrosecond)->Repetitions(3)->ReportAggregatesOnly(true);
    benchmark::Initialize(&argc, argv);
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The first open builds the whole tree; later ones only place, lay out
    // and paint it (its chrome from a cache) and take the picture the opening
    // growth scales.
    bench::reportRatio(reporter, "FirstOpen", "EmptyWindow", 25.0, true);
    bench::reportRatio(reporter, "LaterOpen", "EmptyWindow", 8.0, true);
    bench::reportRatio(reporter, "PadlockIcon", "EmptyImage16", 30.0, true);
    bench::reportRatio(reporter, "PadlockWithMark", "EmptyImageMarked", 50.0, true);
    benchmark::Shutdown();
    return bench::exitStatus();
}
