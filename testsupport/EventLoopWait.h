#pragma once
// Waiting in a test for something the event loop brings about: the loop keeps
// turning until the condition holds or the limit passes.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <functional>

namespace tarnwick::test {

// True once `done` holds; false when `limitMs` passed first.
inline bool waitUntil(const std::function<bool()>& done, int limitMs = 15000) {
    QDeadlineTimer deadline(limitMs);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

}  // namespace tarnwick::test
