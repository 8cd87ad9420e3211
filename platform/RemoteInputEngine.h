#pragma once
// The one place that injects the phone's input into the desktop. The
// controller hands it cleaned pointer and key events in playing order; the
// engine keeps what posting needs (held buttons, wheel fractions) and asks
// isAllowed before each event, so nothing is posted while the machine is
// locked. A key that went down always comes up and a held button is always
// released by releaseAll, whatever isAllowed says then. Main thread only.

#include <functional>
#include <map>

#include "RemoteInput.h"
#include "RemoteInputMapping.h"

namespace tarnwick {

class RemoteInputEngine {
public:
    virtual ~RemoteInputEngine() = default;

    // False where input cannot be posted at all (no X server, no XTEST).
    virtual bool isAvailable() const = 0;
    virtual void apply(const PointerEvent& event) = 0;
    virtual void apply(const KeyEvent& event) = 0;
    // Lets go of every held button and forgets the wheel fractions; posted
    // without asking isAllowed.
    virtual void releaseAll() = 0;
    // Sends what the events above queued; called once per frame and after a
    // keyboard batch.
    virtual void flush() = 0;

    // Answers false while input must be refused; refused until set.
    std::function<bool()> isAllowed = [] { return false; };
    // The desktop's natural-scrolling setting, copied in by the controller.
    bool naturalScrolling = true;
    // The key combination each desktop gesture presses.
    std::map<SystemGesture, RemoteInputMapping::Shortcut> gestureKeys{
        {SystemGesture::spaceLeft, RemoteInputMapping::shortcut(SystemGesture::spaceLeft)},
        {SystemGesture::spaceRight, RemoteInputMapping::shortcut(SystemGesture::spaceRight)},
        {SystemGesture::missionControl, RemoteInputMapping::shortcut(SystemGesture::missionControl)},
        {SystemGesture::appExpose, RemoteInputMapping::shortcut(SystemGesture::appExpose)},
    };
};

}  // namespace tarnwick
