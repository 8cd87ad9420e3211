#pragma once
// The fingerprint reader: whether this user can unlock with a finger now, and
// one verification whose result is reduced to four outcomes.
//
// GUI thread only. A completion runs on the GUI thread, always after the call
// that started the evaluation has returned, and exactly once per evaluation
// (unless the object is destroyed first, when it never runs). Nothing throws:
// every failure is an outcome.

#include <functional>
#include <string>

namespace tarnwick {

class BiometricAuth {
public:
    enum class Outcome { success, cancelled, lockedOut, failed };

    struct Result {
        Outcome outcome = Outcome::failed;
        // Why it did not succeed, in words for the log; empty on success.
        std::string description;
        // No verification could be started at all: no service, no reader.
        bool unavailable = false;
    };
    using Completion = std::function<void(const Result&)>;

    virtual ~BiometricAuth() = default;

    // Whether a reader with at least one of this user's fingers enrolled
    // answered last time we asked. Never waits: a reading may start a fresh
    // check in the background, whose answer the next reading gives.
    virtual bool isAvailable() = 0;
    // Starts one verification. An evaluation still open is first ended as
    // `cancelled`.
    virtual void evaluate(Completion completion) = 0;
    // Ends the open evaluation, whose completion then reports `cancelled`, and
    // gives the reader back. Nothing happens when none is open.
    virtual void cancel() = 0;
};

}  // namespace tarnwick
