#include "Controls/SystemAudio.h"

#include "Logging/AppLog.h"

namespace tarnwick {

SystemAudio& SystemAudio::shared() {
    static SystemAudio s;
    return s;
}

void SystemAudio::start() {
    if (started_) return;
    started_ = true;
    AppLog::write("audio: listening to the default output device");
}

}  // namespace tarnwick
