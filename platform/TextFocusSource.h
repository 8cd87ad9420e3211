#pragma once
// Where the desktop's keyboard focus is, for the phone: while started, reads
// the focused element of the active window every 0.25 s off the GUI thread and
// hands each reading, classified, to onReading on the GUI thread. A reading
// that completes after stop() is dropped. Without an accessibility bus every
// reading is "unfocused" (unknown). Main thread only.

#include <functional>

#include "RemoteInput.h"

namespace tarnwick {

class TextFocusSource {
public:
    virtual ~TextFocusSource() = default;
    virtual void start() = 0;  // no effect while running
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;

    std::function<void(const TextInputFocus&)> onReading;
};

}  // namespace tarnwick
