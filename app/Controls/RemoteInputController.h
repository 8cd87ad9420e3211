#pragma once
// Remote input as the shell sees it: the test that blocks phone input while
// the machine is locked, and the lock-state hook that drops held input. Until
// remote input comes, no phone input is ever held, so there is nothing to drop.

#include <functional>

namespace tarnwick {

class RemoteInputController {
public:
    // True: phone input must be blocked. Set by the application at launch;
    // until then input is blocked.
    std::function<bool()> isLocked = [] { return true; };

    void lockStateChanged(bool locked);
    int lockStateChanges() const { return changes_; }

private:
    int changes_ = 0;
};

}  // namespace tarnwick
