#pragma once
// The secret store's own thread: the phone link's calls into the store run
// here in order, since any of them may take seconds (or never answer).
//
// Closing is bounded, for a quit that must end within the service manager's
// watchdog: calls not yet started are dropped, the call in flight is told to
// end (SecretStore::cancelCalls) and waited for at most the given time, after
// which the thread is left to end on its own; every call a task makes after
// the closing fails at once. Tasks hold only what they share
// with the thread (the store, their own captures), never the object that
// posted them, so an abandoned call touches nothing that is gone.
//
// post() and close() from one owner thread.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "SecretStore.h"

namespace tarnwick {

class KeyringThread {
public:
    // Throws std::system_error when no thread can be made.
    explicit KeyringThread(std::shared_ptr<SecretStore> store);
    // close() with kQuitBound.
    ~KeyringThread();
    KeyringThread(const KeyringThread&) = delete;
    KeyringThread& operator=(const KeyringThread&) = delete;

    static constexpr std::chrono::milliseconds kQuitBound{200};

    void post(std::function<void(SecretStore&)> task);
    // Drops what has not started and gives the call in flight `bound` to
    // end. Returns how many calls were dropped. Posting afterwards does
    // nothing. Idempotent.
    std::size_t close(std::chrono::milliseconds bound);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tarnwick
