#pragma once
// System audio as the shell sees it: started once at launch. Until the audio
// controls come, it listens to nothing and says so.

namespace tarnwick {

class SystemAudio {
public:
    // A second call does nothing.
    void start();

private:
    bool started_ = false;
};

}  // namespace tarnwick
