#pragma once
// SIGTERM, SIGINT and SIGHUP as events on the GUI thread. The signal handler only
// writes to a pipe; the callback runs from the event loop, where it may do
// anything. Install once, before the event loop starts.

#include <functional>

class QObject;

namespace tarnwick {

// Holds those signals back (blocked) from now until onTerminationSignal()
// takes them: call first thing in main(), so that a signal during start-up is
// answered by the callback too rather than ending the process as if cleanly.
void deferTerminationSignals();

// The callback receives the signal number. `context` owns the notifier.
// Signals held back by deferTerminationSignals() arrive now.
void onTerminationSignal(QObject* context, std::function<void(int signal)> callback);

}  // namespace tarnwick
