#pragma once
// A one-shot result slot between callbacks that may fire many times (a
// listener's or browser's state changes) and one waiting caller: whichever
// resume() comes first decides the outcome, every later one does nothing.
// Thread-safe.

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <variant>

#include "CompanionError.h"
#include "Deadline.h"

namespace tarnwick {

template <class T>
class ResumeOnce {
public:
    // True when this call decided the outcome.
    bool resume(T value) { return set(Outcome{std::in_place_index<0>, std::move(value)}); }
    bool resumeThrowing(std::exception_ptr error) { return set(Outcome{std::in_place_index<1>, std::move(error)}); }

    // The outcome, waiting for it. Throws the resumed error, CompanionError
    // timedOut when the deadline passes first, OperationCancelled on a stop
    // request. Either of those two also closes the slot, so later resumes are
    // ignored.
    T wait(std::stop_token stop = {}, Deadline deadline = {}) {
        std::unique_lock lock(mutex_);
        const auto ready = [this] { return outcome_.has_value(); };
        bool got = deadline.at ? cv_.wait_until(lock, stop, *deadline.at, ready) : cv_.wait(lock, stop, ready);
        if (!got) {
            closed_ = true;
            if (stop.stop_requested()) throw OperationCancelled();
            throw CompanionError::timedOut();
        }
        if (outcome_->index() == 1) std::rethrow_exception(std::get<1>(*outcome_));
        return std::get<0>(std::move(*outcome_));
    }

private:
    using Outcome = std::variant<T, std::exception_ptr>;

    bool set(Outcome o) {
        {
            std::lock_guard lock(mutex_);
            if (outcome_ || closed_) return false;
            outcome_ = std::move(o);
        }
        cv_.notify_all();
        return true;
    }

    std::mutex mutex_;
    std::condition_variable_any cv_;
    std::optional<Outcome> outcome_;
    bool closed_ = false;
};

}  // namespace tarnwick
