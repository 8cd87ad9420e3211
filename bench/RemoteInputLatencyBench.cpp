// From a phone pointer batch handed to the remote input controller to the
// first motion a real window sees, through the XTEST engine on a virtual X
// server the program starts itself; the median against the playout delay the
// controller starts with plus one frame of its clock.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "Aims.h"
#include "ChildProcesses.h"
#include "Controls/RemoteInputController.h"
#include "linux/XTestRemoteInputEngine.h"

// Xlib last: its macros would break the Qt headers.
#include <X11/Xlib.h>
#include <poll.h>

using namespace tarnwick;

namespace {

constexpr double kRefreshRate = 60;
constexpr double kPlayoutDelay = 0.008;  // the controller's minimum

double uptime() {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace

int main() {
    test::VirtualDisplay server;
    if (!server.start()) {
        std::printf("remote input latency: Xvfb could not be started: not measured\n");
        return 1;
    }
    int argc = 1;
    char name[] = "bench_remote_input_latency";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);

    Display* recorder = XOpenDisplay(server.name().c_str());
    if (recorder == nullptr) return 1;
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.event_mask = PointerMotionMask | StructureNotifyMask;
    const Window window = XCreateWindow(recorder, DefaultRootWindow(recorder), 0, 0, 640, 480, 0, CopyFromParent,
                                        InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
    XMapRaised(recorder, window);
    XSync(recorder, False);

    XTestRemoteInputEngine engine(server.name());
    if (!engine.isAvailable()) {
        std::printf("remote input latency: no XTEST: not measured\n");
        return 1;
    }
    RemoteInputController::Options options;
    options.refreshRate = [] { return kRefreshRate; };
    RemoteInputController controller(engine, options);
    controller.isLocked = [] { return false; };

    std::vector<double> samples;
    for (int i = 0; i < 80; ++i) {
        while (XPending(recorder) > 0) {
            XEvent e;
            XNextEvent(recorder, &e);
        }
        const double dx = (i % 2 == 0) ? 6 : -6;
        const double start = uptime();
        controller.handle(PointerInput{std::uint64_t(start * 1000), {{PointerEvent::Move{dx, 0}}}});
        bool seen = false;
        QElapsedTimer limit;
        limit.start();
        while (!seen && limit.elapsed() < 2000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            while (XPending(recorder) > 0) {
                XEvent e;
                XNextEvent(recorder, &e);
                if (e.type == MotionNotify) seen = true;
            }
            if (!seen) {
                pollfd fd{ConnectionNumber(recorder), POLLIN, 0};
                ::poll(&fd, 1, 1);
            }
        }
        if (seen && i >= 5) samples.push_back(uptime() - start);  // the first few warm up
        // Let the rest of the motion out before the next batch.
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 60) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    if (samples.empty()) {
        std::printf("remote input latency: no motion seen: not measured\n");
        return 1;
    }
    std::sort(samples.begin(), samples.end());
    const double median = samples[samples.size() / 2];
    const double target = kPlayoutDelay + 1 / kRefreshRate;
    std::printf(
        "remote input latency: batch to first motion, median %.1f ms over %zu (target at most %.1f ms: "
        "playout %.0f ms + one frame): %s\n",
        median * 1000, samples.size(), target * 1000, kPlayoutDelay * 1000, bench::verdict(median <= target));
    XCloseDisplay(recorder);
    return bench::exitStatus();
}
