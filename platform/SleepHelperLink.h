#pragma once
// The road to the privileged sleep helper: whether its system service is
// installed and running, and its one request we use (hold system sleep off
// under a lease, or give the lease back). Use on the GUI thread; nothing here
// waits there except sendAndWait(), which is for quitting.
//
// Fail closed: a reply arrives only as the helper's explicit answer; a lost
// connection, a malformed reply or a peer that is not the helper drops every
// pending reply and calls onLost (onRefused instead when the helper said that
// it does not admit us).

#include <chrono>
#include <functional>

namespace tarnwick {

class SleepHelperLink {
public:
    enum class UnitState { notInstalled, installedNotRunning, running };

    virtual ~SleepHelperLink() = default;

    // Asks the service manager; `done` gets the answer later on the GUI thread
    // (or at once), notInstalled when it cannot be asked or does not answer.
    virtual void queryUnitState(std::function<void(UnitState)> done) = 0;
    // Sends the request, connecting first when needed. `reply` gets the
    // helper's answer (whether system sleep is held off now) later on the GUI
    // thread. False when there is no helper to send to: nothing is called then.
    virtual bool send(bool disabled, double leaseSeconds, std::function<void(bool)> reply) = 0;
    // Sends and blocks for at most `limit`; false when no answer came.
    virtual bool sendAndWait(bool disabled, double leaseSeconds, std::chrono::milliseconds limit) = 0;

    // Called when an open connection ends (not for a send that failed to connect).
    std::function<void()> onLost;
    // Called when the helper refused this process (see the helper's log why).
    std::function<void()> onRefused;
};

}  // namespace tarnwick
