#pragma once
// The program entry: one instance per user, the platform's services, the
// application delegate, the event loop.

#include <functional>

namespace tarnwick {

struct AppServices;
class AppDelegate;

struct TarnwickMain {
    // Returns the process's exit status.
    static int main(int argc, char** argv);
    // For a benchmark or test probe that runs the whole program in its own
    // process: called on the GUI thread once launching is done, before the
    // program says it is ready. Unset in the program.
    static inline std::function<void(AppServices&, AppDelegate&)> afterLaunch;
};

}  // namespace tarnwick
