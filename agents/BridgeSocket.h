#pragma once
// The agent bridge's Unix stream socket: the application's server and the
// hook program's client.
//
// Server: the socket file is bound 0600 inside a folder created 0700, and a
// connection is served only when the kernel reports (SO_PEERCRED) that its
// peer runs as our own user. Each connection carries one request line; the
// handler runs on its own thread and, for an approval, sees its stop_token
// requested as soon as the hook hangs up. The handler must be
// safe to call from any thread and concurrently; it must return promptly once
// its stop_token is requested.
//
// Lifetime: stop() (also run by the destructor) closes the listening socket,
// removes the socket file and lets every accepted connection go: a request
// not yet read in full is dropped unhandled, and each running handler sees its
// stop_token requested, so a held approval ends at once with whatever its
// handler answers when stopped (no decision, or fallback). The destructor
// then waits for the handlers to return, so a handler never outlives the
// server.
//
// Client: every failure, time-out or unreadable reply gives nullopt, and so
// does a server that runs as another user (it is sent nothing). Nothing
// is logged. Writes use MSG_NOSIGNAL, so a vanished peer is an ordinary error.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>

#include "BridgeWire.h"
#include "UniqueFd.h"

namespace tarnwick {

class BridgeServer {
public:
    using Handler = std::function<std::optional<BridgeReply>(const BridgeRequest&, std::stop_token)>;

    class StartError : public std::runtime_error {
    public:
        enum class Kind { system, pathTooLong, pathInUseByNonSocket };
        StartError(Kind kind, std::string call = {}, int error = 0);
        Kind kind() const { return kind_; }
        const std::string& call() const { return call_; }  // "socket", "bind" or "listen"
        int error() const { return error_; }
        bool operator==(const StartError& o) const {
            return kind_ == o.kind_ && call_ == o.call_ && error_ == o.error_;
        }

    private:
        Kind kind_;
        std::string call_;
        int error_;
    };

    BridgeServer(std::string path, Handler handler);
    ~BridgeServer();
    BridgeServer(const BridgeServer&) = delete;
    BridgeServer& operator=(const BridgeServer&) = delete;

    // Throws StartError. Called once.
    void start();
    // Idempotent; also fine on a server that never started.
    void stop();

    const std::string& path() const { return path_; }

    struct Shared;  // state the connection threads share with the server

private:
    std::string path_;
    std::shared_ptr<Shared> shared_;
    std::mutex lock_;
    UniqueFd listenFD_;
    std::thread acceptThread_;
    // The socket file we bound, so that stop() removes ours and never a file
    // another server has since put at the same path.
    dev_t boundDevice_ = 0;
    ino_t boundInode_ = 0;
};

namespace BridgeClient {
// Writes the request; for an approval waits up to max(replyTimeout, 0.1) s for
// the reply line. Other kinds return nullopt at once after writing.
std::optional<BridgeReply> send(const BridgeRequest& request, const std::string& socketPath, double replyTimeout);
}  // namespace BridgeClient

}  // namespace tarnwick
