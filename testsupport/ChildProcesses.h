#pragma once
// Helper processes tests start for themselves: a virtual X server, a
// compositing manager and a private message bus. Each picks its own display number or socket, so tests
// never collide with each other or with the user's session, and each ends
// with the test process even when the test never gets to stop it.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tarnwick::test {

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { stop(); }
    // Ends the child (SIGTERM) and reaps it; nothing when none runs.
    void stop();
    pid_t pid() const { return pid_; }

protected:
    // Starts argv (the token "{fd}" is replaced by the number of a pipe's
    // write end) and returns the first line the child writes to that pipe, or
    // an empty text when nothing came within the time limit.
    std::string startAndReadLine(std::vector<std::string> argv);
    pid_t pid_ = -1;
};

// Xvfb on a display number it chooses itself (-displayfd).
class VirtualDisplay : public ChildProcess {
public:
    bool start();
    // A screen of that size, kept as it is made (monitors too) when a client leaves.
    bool start(int width, int height);
    const std::string& name() const { return name_; }  // ":N"

private:
    bool launch(std::vector<std::string> argv);
    std::string name_;
};

// A compositing manager on `display`: "picom" (its XRender back end, no
// configuration of the user's) or another by its command, such as "xcompmgr".
// Started once it runs; it manages once it owns _NET_WM_CM_S<screen>.
class CompositingManager : public ChildProcess {
public:
    bool start(const std::string& name, const std::string& display);
};

// A dbus-daemon with a permissive configuration in `folder`, of the session
// kind or standing in for the system bus.
class PrivateBus : public ChildProcess {
public:
    enum class Kind { session, system };
    explicit PrivateBus(std::filesystem::path folder, Kind kind = Kind::session)
        : folder_(std::move(folder)), kind_(kind) {}
    bool start();
    const std::string& address() const { return address_; }

private:
    std::filesystem::path folder_;
    Kind kind_;
    std::string address_;
};

}  // namespace tarnwick::test
