#pragma once
// What the helper's tests start for themselves besides the shared test
// support: python-dbusmock's logind on a private bus standing in for the
// system bus, the helper program, and a line client of the helper's socket.
// No Qt.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ChildProcesses.h"
#include "TempFolder.h"

namespace tarnwick::test {

// A child process; killed (SIGKILL) and reaped with the object.
class Child {
public:
    Child() = default;
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // `env` entries are added to the test's own environment. Standard error
    // goes to `stderrFile` when given, else nowhere. With `readyFd`, the first
    // line written to the descriptor numbered as the "{fd}" token is returned.
    std::string start(std::vector<std::string> argv, std::vector<std::string> env = {},
                      const std::filesystem::path& stderrFile = {}, bool readyFd = false);
    void signal(int sig);
    // The exit status once the child has exited within the time; nullopt if not.
    std::optional<int> wait(std::chrono::milliseconds limit);
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

// A private message bus in `folder` with python-dbusmock's logind template
// on it; DBUS_SYSTEM_BUS_ADDRESS names it for as long as it lives.
class LogindStandIn {
public:
    explicit LogindStandIn(const std::filesystem::path& folder);
    ~LogindStandIn();
    bool ready() const { return ready_; }
    const std::string& address() const { return address_; }
    // Kills the stand-in (its inhibitors die with it) and starts a fresh one
    // on the same bus; true once the new one answers.
    bool restart();

private:
    bool launch();

    PrivateBus bus_;
    Child mock_;
    std::string address_;
    bool ready_ = false;
};

// How many block inhibitors named as the helper's logind lists (on the bus
// DBUS_SYSTEM_BUS_ADDRESS names); -1 when logind cannot be asked.
int listedHelperInhibitors();
// Takes an inhibitor named exactly as the helper's, as any local user could;
// returns its descriptor (the caller closes it), or -1.
int takeInhibitorNamedAsTheHelpers();

// One connection to a helper socket, speaking a line at a time.
class LineClient {
public:
    explicit LineClient(const std::filesystem::path& socket);
    ~LineClient();
    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool send(const std::string& line);
    // The next line, without its line feed; nullopt at end of stream or after
    // `limit`. `pump` runs between waits (an in-process server's poll).
    std::optional<std::string> read(std::chrono::milliseconds limit = std::chrono::seconds(5),
                                    const std::function<void()>& pump = {});
    void close();

private:
    int fd_ = -1;
    std::string pending_;
};

// This test program's own executable, as the helper reads it from /proc.
std::string ownExecutable();
// An allow-list file in `folder` naming these clients; returns its path.
std::filesystem::path writeConfiguration(const std::filesystem::path& folder, const std::string& json);

}  // namespace tarnwick::test
