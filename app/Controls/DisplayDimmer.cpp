#include "Controls/DisplayDimmer.h"

#include "Logging/AppLog.h"

namespace tarnwick {

DisplayDimmer& DisplayDimmer::shared() {
    static DisplayDimmer d(Defaults::standard());
    return d;
}

void DisplayDimmer::start() {
    if (defaults_.boolValue(kDimmedKey).value_or(false)) {
        AppLog::write("display: restoring gamma left dimmed by a previous run");
        defaults_.remove(kDimmedKey);
    }
    AppLog::write("display: dimmer started");
}

void DisplayDimmer::restore() {
    dimmed_ = false;
    defaults_.remove(kDimmedKey);
    AppLog::write("display: restored");
}

}  // namespace tarnwick
