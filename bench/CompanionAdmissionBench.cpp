// A burst of 1,000 connections from peers that are not paired (silent ones,
// half frames and strangers' hellos) against the companion's listener, while
// the GUI thread runs a 1 ms timer: the longest gap between its ticks is the
// GUI thread's longest stall (aim: under 50 ms), printed beside the longest
// gap of the same timer over an idle stretch of the same length (the
// baseline), with the peak thread count of the process.

#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "Aims.h"
#include "Companion/CompanionController.h"
#include "Companion/CompanionKeychain.h"
#include "Companion/FrameCodec.h"
#include "Companion/HandshakeMessages.h"
#include "Companion/LinkFrame.h"
#include "ConnectionBurst.h"
#include "memory/MemorySecretStore.h"

using namespace tarnwick;

namespace {

long threadCount() {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator{});
}

// Runs the GUI loop until `done`, with a 1 ms timer; returns its longest gap in ms.
double longestStall(const std::function<bool()>& done) {
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed(), worst = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        worst = std::max(worst, now - last);
        last = now;
    });
    tick.start(1);
    while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCoreApplication::processEvents();
    worst = std::max(worst, clock.nsecsElapsed() - last);
    return static_cast<double>(worst) / 1e6;
}

void burst(std::uint16_t port, std::atomic<bool>& done) {
    const ByteVector hello =
        FrameCodec::encode(LinkFrame{ClientHello{1, Uuid::random(), Uuid::random(), ByteVector(32, 9)}}.encoded());
    test::connectionBurst(port, hello);
    done = true;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    auto store = std::make_shared<MemorySecretStore>();
    CompanionController::Link link;
    link.secrets = store;
    link.loopbackOnly = true;
    link.hostName = [] { return std::string("Bench"); };
    CompanionController controller([](const UnlockVerification&) { return false; }, [] {}, link);
    // The listener runs while pairing is offered or a phone is paired; an
    // offer needs the owner, so the bench stores a phone record instead.
    CompanionKeychain(*store).savePairedPhone(PairedPhone{Uuid::random(), "Bench phone", ByteVector(32, 1),
                                                          ByteVector(65, 4), std::chrono::system_clock::now()});
    controller.start();
    while (!controller.listeningPort()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const std::uint16_t port = *controller.listeningPort();

    const long before = threadCount();
    std::atomic<long> peak{before};
    std::atomic<bool> done{false};
    std::jthread watcher([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            peak = std::max<long>(peak, threadCount());
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    const auto started = std::chrono::steady_clock::now();
    std::jthread sender([&] { burst(port, done); });
    const double stall = longestStall([&] { return done.load(); });
    const auto took = std::chrono::steady_clock::now() - started;
    sender.join();
    watcher.request_stop();
    watcher.join();

    // The baseline: the same timer over an idle stretch as long as the burst.
    const auto idleUntil = std::chrono::steady_clock::now() + took;
    const double idle = longestStall([&] { return std::chrono::steady_clock::now() >= idleUntil; });

    std::printf("burst of 1,000 connections: %.0f ms\n", std::chrono::duration<double, std::milli>(took).count());
    std::printf("GUI thread longest stall: %.2f ms (idle baseline %.2f ms, ratio %.2f); aim under 50 ms: %s\n", stall,
                idle, idle > 0 ? stall / idle : 0.0, bench::verdict(stall < 50));
    std::printf("threads: %ld before, %ld at the peak\n", before, peak.load());
    return bench::exitStatus();
}
