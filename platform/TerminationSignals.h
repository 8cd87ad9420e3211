#pragma once
// SIGTERM and SIGINT as events on the GUI thread. The signal handler only
// writes to a pipe; the callback runs from the event loop, where it may do
// anything. Install once, before the event loop starts.

#include <functional>

class QObject;

namespace tarnwick {

// The callback receives the signal number. `context` owns the notifier.
void onTerminationSignal(QObject* context, std::function<void(int signal)> callback);

}  // namespace tarnwick
