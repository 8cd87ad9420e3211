#pragma once
// The program entry: one instance per user, the platform's services, the
// application delegate, the event loop.

namespace tarnwick {

struct TarnwickMain {
    // Returns the process's exit status.
    static int main(int argc, char** argv);
};

}  // namespace tarnwick
