#include "Controls/SystemAudio.h"

#include "Logging/AppLog.h"

namespace tarnwick {

void SystemAudio::start() {
    if (started_) return;
    started_ = true;
    AppLog::write("audio: unavailable");
}

}  // namespace tarnwick
