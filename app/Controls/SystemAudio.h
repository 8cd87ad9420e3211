#pragma once
// System audio as the shell sees it: started once at launch.

namespace tarnwick {

class SystemAudio {
public:
    static SystemAudio& shared();
    // Once per process.
    void start();

private:
    bool started_ = false;
};

}  // namespace tarnwick
