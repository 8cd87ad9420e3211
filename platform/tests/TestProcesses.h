#pragma once
// Helper processes the platform tests start for themselves: a virtual X server
// and a private message bus. Each picks its own display number or socket, so
// tests never collide with each other or with the user's session.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tarnwick::testing {

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { stop(); }
    void stop();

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
    const std::string& name() const { return name_; }  // ":N"

private:
    std::string name_;
};

// A dbus-daemon with a permissive configuration in a temporary folder.
class PrivateBus : public ChildProcess {
public:
    explicit PrivateBus(std::filesystem::path folder) : folder_(std::move(folder)) {}
    bool start();
    const std::string& address() const { return address_; }

private:
    std::filesystem::path folder_;
    std::string address_;
};

// A QCoreApplication for tests that need an event loop (made once).
void ensureQtApplication();

// A fresh temporary folder, removed with the object.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace tarnwick::testing
