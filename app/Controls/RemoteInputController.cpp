#include "Controls/RemoteInputController.h"

namespace tarnwick {

void RemoteInputController::lockStateChanged(bool) {
    ++changes_;
}

}  // namespace tarnwick
