#include "Companion/PairingWindowController.h"

#include <QGuiApplication>
#include <QScreen>

namespace tarnwick {

PairingWindowController::PairingWindowController(CompanionStatusProviding& companion, Clock clock)
    : companion_(companion), clock_(std::move(clock)) {
    observation_ = companion_.observe([this] {
        if (window_) render();
    });
}

PairingWindowController::~PairingWindowController() {
    companion_.unobserve(observation_);
}

void PairingWindowController::show() {
    if (!window_) {
        window_ = std::make_unique<PairingWindow>();
        window_->onPairDifferentPhone = [this] {
            wantsNewPhone_ = true;
            render();
            companion_.beginPairing();
        };
        window_->onShowNewCode = [this] { companion_.beginPairing(); };
        window_->onClosed = [this] { companion_.cancelPairing(); };
        timer_ = new QTimer(window_.get());
        timer_->setInterval(1000);
        QObject::connect(timer_, &QTimer::timeout, window_.get(), [this] { tick(); });
        timer_->start();
    }
    wantsNewPhone_ = false;
    if (PairingPresenter::needsOfferOnShow(companion_.companionStatus())) companion_.beginPairing();
    render();
    if (!window_->isVisible()) {
        window_->adjustSize();
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect frame = window_->frameGeometry();
            frame.moveCenter(screen->availableGeometry().center());
            window_->move(frame.topLeft());
        }
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void PairingWindowController::render() {
    const CompanionStatus status = companion_.companionStatus();
    window_->render(PairingPresenter::content(status, wantsNewPhone_));
    if (status.pairingExpiresAt) window_->setCountdown(PairingPresenter::countdown(*status.pairingExpiresAt, clock_()));
}

void PairingWindowController::tick() {
    if (!window_ || !window_->isVisible()) return;
    const PairingContent& shown = window_->content();
    // A code that lapsed gives way to "Show a New Code" on the next turn;
    // otherwise only the countdown moves.
    if (shown.screen == PairingScreen::showingCode && shown.payload && !companion_.companionStatus().pairingPayload)
        return render();
    if (shown.expiresAt) window_->setCountdown(PairingPresenter::countdown(*shown.expiresAt, clock_()));
}

}  // namespace tarnwick
