#include "Companion/PairingWindowController.h"

namespace tarnwick {

void PairingWindowController::show() {
    if (!window_) {
        window_ = std::make_unique<QWidget>();
        window_->setWindowTitle("Pair iPhone");
        window_->resize(360, 520);
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
}

}  // namespace tarnwick
