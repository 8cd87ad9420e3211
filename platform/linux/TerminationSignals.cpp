#include "TerminationSignals.h"

#include <fcntl.h>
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

}  // namespace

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
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
}

}  // namespace tarnwick
