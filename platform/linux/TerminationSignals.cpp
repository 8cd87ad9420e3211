#include "TerminationSignals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <QObject>
#include <QSocketNotifier>
#include <cerrno>

namespace tarnwick {
namespace {

int gPipe[2] = {-1, -1};

void handleSignal(int signal) {
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(signal);
    [[maybe_unused]] auto n = ::write(gPipe[1], &b, 1);
    errno = saved;
}

sigset_t terminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, s);
    return set;
}

}  // namespace

void deferTerminationSignals() {
    sigset_t set = terminationSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void onTerminationSignal(QObject* context, std::function<void(int)> callback) {
    if (gPipe[0] < 0 && ::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(gPipe[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [cb = std::move(callback)] {
        unsigned char b = 0;
        while (::read(gPipe[0], &b, 1) == 1) cb(b);
    });
    struct sigaction sa {};
    sa.sa_handler = handleSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    // Hang-up too: left at its default it would end the process with what a
    // supervisor counts as a clean stop, leaving a locked screen uncovered.
    for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &sa, nullptr);
    sigset_t set = terminationSignals();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace tarnwick
