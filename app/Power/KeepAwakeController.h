#pragma once
// The keep-awake controller as the shell sees it: given the active-agent count,
// started once at launch, shut down at termination. Until the keep-awake
// engine comes, it never holds sleep off, says so when started, and has
// nothing to give back at shutdown.

#include <functional>

namespace tarnwick {

class KeepAwakeController {
public:
    std::function<int()> activeAgents = [] { return 0; };

    void start();
    // Gives back anything that keeps the machine awake; synchronous.
    void shutdown();
};

}  // namespace tarnwick
