#include "Lock/LockTimers.h"

#include <QTimer>

namespace tarnwick {
namespace {

class QtLockTimer final : public LockTimer {
public:
    QtLockTimer(std::chrono::milliseconds interval, bool repeating, std::function<void()> tick)
        : timer_(new QTimer), ticking_(std::make_shared<bool>(false)) {
        timer_->setInterval(interval);
        timer_->setSingleShot(!repeating);
        QObject::connect(timer_, &QTimer::timeout, timer_, [ticking = ticking_, tick = std::move(tick)] {
            *ticking = true;
            tick();
            *ticking = false;
        });
        timer_->start();
    }
    ~QtLockTimer() override {
        timer_->stop();
        // Stopped from its own tick: Qt finishes that emission before the timer goes.
        if (*ticking_) {
            timer_->deleteLater();
        } else {
            delete timer_;
        }
    }
    QtLockTimer(const QtLockTimer&) = delete;
    QtLockTimer& operator=(const QtLockTimer&) = delete;

private:
    QTimer* timer_;  // owned
    std::shared_ptr<bool> ticking_;
};

}  // namespace

std::unique_ptr<LockTimer> QtLockTimers::start(std::chrono::milliseconds interval, bool repeating,
                                               std::function<void()> tick) {
    return std::make_unique<QtLockTimer>(interval, repeating, std::move(tick));
}

}  // namespace tarnwick
