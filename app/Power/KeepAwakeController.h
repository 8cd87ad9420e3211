#pragma once
// The keep-awake controller as the shell sees it: given the active-agent count
// at launch, started once, shut down at termination.

#include <functional>

namespace tarnwick {

class KeepAwakeController {
public:
    static KeepAwakeController& shared();

    std::function<int()> activeAgents = [] { return 0; };

    void start();
    // Gives back anything that keeps the machine awake; synchronous.
    void shutdown();
};

}  // namespace tarnwick
