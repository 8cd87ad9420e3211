#include "Controls/DisplayDimmer.h"

#include "Logging/AppLog.h"

namespace tarnwick {

void DisplayDimmer::start() {
    AppLog::write("display: dimming unavailable");
}

void DisplayDimmer::restore() {
    dimmed_ = false;
}

}  // namespace tarnwick
