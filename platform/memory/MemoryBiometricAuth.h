#pragma once
// A fingerprint reader held in memory: tests say whether it is available and
// end an open evaluation with the result they choose. A run without a system
// bus uses it as "no reader", so every evaluation fails as unavailable.
// Needs a Qt event loop: completions are delivered from it.

#include <QObject>
#include <QTimer>
#include <string>
#include <utility>

#include "BiometricAuth.h"

namespace tarnwick {

class MemoryBiometricAuth final : public BiometricAuth {
public:
    bool available = false;
    std::string unavailableReason = "no fingerprint service";
    int evaluations = 0;
    int cancels = 0;

    bool isAvailable() override { return available; }
    void evaluate(Completion completion) override {
        ++evaluations;
        end({Outcome::cancelled, "superseded by a new evaluation"});
        if (!available) {
            deliver(std::move(completion), {Outcome::failed, unavailableReason, true});
            return;
        }
        pending_ = std::move(completion);
    }
    void cancel() override {
        ++cancels;
        end({Outcome::cancelled, "cancelled"});
    }

    bool open() const { return static_cast<bool>(pending_); }
    // Ends the open evaluation with `result`; nothing when none is open.
    void end(Result result) {
        if (pending_) deliver(std::exchange(pending_, {}), std::move(result));
    }

private:
    void deliver(Completion completion, Result result) {
        QTimer::singleShot(0, &context_,
                           [completion = std::move(completion), result = std::move(result)] { completion(result); });
    }

    QObject context_;
    Completion pending_;
};

}  // namespace tarnwick
