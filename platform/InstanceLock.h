#pragma once
// One running instance per user: an exclusive flock on a file in the support
// folder, held for the life of the process (the kernel drops it when the
// process ends, however it ends).
//
// A later launch does not start a second copy; it asks the running one to
// show itself through a Unix socket beside the lock file (ReopenListener,
// requestReopen). The support folder is the user's own (0700), and both ends
// check with SO_PEERCRED that the other runs as the same user.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QObject;

#include "UniqueFd.h"

namespace tarnwick {

class InstanceLock {
public:
    enum class Outcome { acquired, heldElsewhere, failed };

    struct Attempt;

    static Attempt acquire(const std::filesystem::path& file);

    InstanceLock(InstanceLock&&) noexcept = default;
    InstanceLock& operator=(InstanceLock&&) noexcept = default;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock() = default;  // closing the descriptor drops the lock

private:
    explicit InstanceLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

struct InstanceLock::Attempt {
    Outcome outcome = Outcome::failed;
    std::optional<InstanceLock> lock;  // set when acquired
    std::string error;                 // set when failed
};

// What a later launch asks of the running instance: to show itself, to open
// a settings pane, or to open the pairing window.
struct ReopenRequest {
    std::optional<std::string> settingsPane;
    bool pairing = false;
    bool operator==(const ReopenRequest&) const = default;
};

// The running instance's end: listens at `socket` and calls `onReopen` on the
// GUI thread for each request from a process of the same user, with the
// settings pane the later launch was asked to open, if any (a name of at most
// kMaxPaneName lower-case letters), or its wish to pair; requests from anyone
// else, and anything but a request, are closed unanswered. Only the holder of
// the instance lock may listen: a socket file left by an earlier run is
// replaced. Needs a Qt event loop; use on the GUI thread. Throws
// std::system_error when it cannot listen.
class ReopenListener {
public:
    static constexpr std::size_t kMaxPaneName = 16;
    using RequestHandler = std::function<void(const ReopenRequest& request)>;
    using Handler = std::function<void(const std::optional<std::string>& settingsPane)>;

    ReopenListener(std::filesystem::path socket, RequestHandler onReopen);
    ReopenListener(std::filesystem::path socket, Handler onReopen)
        : ReopenListener(std::move(socket), RequestHandler([f = std::move(onReopen)](const ReopenRequest& r) {
                             if (f) f(r.settingsPane);
                         })) {}
    ReopenListener(std::filesystem::path socket, std::function<void()> onReopen)
        : ReopenListener(std::move(socket), RequestHandler([f = std::move(onReopen)](const ReopenRequest&) {
                             if (f) f();
                         })) {}
    ReopenListener(const ReopenListener&) = delete;
    ReopenListener& operator=(const ReopenListener&) = delete;
    ~ReopenListener();  // stops listening and removes the socket file

private:
    struct Connection;
    void acceptOne();
    void finish(Connection& c, bool reopen);

    std::filesystem::path path_;
    RequestHandler onReopen_;
    UniqueFd fd_;
    std::vector<std::shared_ptr<Connection>> connections_;  // requests in progress
    std::unique_ptr<QObject> context_;                      // parent of the socket notifiers
};

enum class ReopenAnswer {
    shown,     // the running instance took the request
    noAnswer,  // nobody listens, or no answer within the time
    refused,   // the listener is not our own user's process: nothing was sent
};

// The later launch's end; blocks for at most `timeout`. No Qt needed.
// `settingsPane`: the pane to open there; one that is not a name the listener
// takes is sent as "general".
ReopenAnswer requestReopen(const std::filesystem::path& socket,
                           std::chrono::milliseconds timeout = std::chrono::milliseconds(2000),
                           const std::optional<std::string>& settingsPane = std::nullopt);
// The same for any request; a pairing request carries no pane.
ReopenAnswer requestReopen(const std::filesystem::path& socket, std::chrono::milliseconds timeout,
                           const ReopenRequest& request);

}  // namespace tarnwick
