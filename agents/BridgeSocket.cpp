#include "BridgeSocket.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <set>
#include <stop_token>
#include <system_error>
#include <vector>

#include "HangUpWatch.h"

namespace tarnwick {

namespace {

constexpr std::size_t kReadChunk = 4096;

// Throws pathTooLong for more than the longest path we accept.
sockaddr_un sockaddrUnix(const std::string& path) {
    if (path.size() > BridgePaths::maxSocketPathLength)
        throw BridgeServer::StartError(BridgeServer::StartError::Kind::pathTooLong);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return addr;
}

void setTimeout(int fd, double seconds, int option) {
    if (std::isnan(seconds) || seconds < 0) seconds = 0;
    if (seconds > 1e9) seconds = 1e9;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(seconds);
    tv.tv_usec = static_cast<suseconds_t>((seconds - std::floor(seconds)) * 1'000'000);
    (void)setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// One line without its line feed; nullopt on error, time-out, end of stream
// or a line longer than `limit` bytes (the line feed not counted). Bytes after
// the line feed in the same read are dropped: a connection carries one message
// each way.
std::optional<std::string> readLine(int fd, std::size_t limit) {
    std::string acc;
    char buf[kReadChunk];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) return std::nullopt;
        const void* lf = std::memchr(buf, '\n', static_cast<std::size_t>(n));
        const std::size_t take =
            lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - buf) : static_cast<std::size_t>(n);
        // Exact, whatever the reads' sizes: a line one byte over never passes.
        if (take > limit - acc.size()) return std::nullopt;
        acc.append(buf, take);
        if (lf) return acc;
    }
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Creates the missing folders of `folder` with mode 0700; existing ones keep
// their mode. Errors are left for bind to report.
void makeFolders(const std::string& folder) {
    if (folder.empty()) return;
    for (std::size_t pos = 1; pos <= folder.size(); ++pos) {
        if (pos == folder.size() || folder[pos] == '/') {
            const std::string prefix = folder.substr(0, pos);
            if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return;
        }
    }
}

std::string parentFolder(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

struct BridgeServer::Shared {
    Handler handler;
    std::mutex mutex;
    std::condition_variable idle;
    int active = 0;             // connection threads still running
    std::set<int> connections;  // their sockets, until each is closed
    bool released = false;
    std::stop_source stopping;  // requested once the server lets its connections go
    HangUpWatch hangUps;

    // Counts a connection thread and tracks its socket; a connection accepted
    // after the release is let go at once.
    void begin(int fd) {
        std::lock_guard l(mutex);
        ++active;
        connections.insert(fd);
        if (released) ::shutdown(fd, SHUT_RD);
    }
    void end() {
        std::lock_guard l(mutex);
        if (--active == 0) idle.notify_all();
    }
    // Closed under the lock, so release() never shuts down a number that has
    // since been reused for something else.
    void close(UniqueFd& fd) {
        std::lock_guard l(mutex);
        connections.erase(fd.get());
        fd.reset();
    }
    // Ends every connection's wait: a request still being read reads its end,
    // an approval's watch sees the hook gone and stops its handler, and every
    // other handler sees its stop requested. Replies can still be written.
    void release() {
        {
            std::lock_guard l(mutex);
            released = true;
            for (const int fd : connections) ::shutdown(fd, SHUT_RD);
        }
        // Outside the lock: stop callbacks run the handlers' own wake-ups.
        stopping.request_stop();
    }
};

namespace {

void serve(UniqueFd connection, const std::shared_ptr<BridgeServer::Shared>& shared) {
    // Every way out closes the connection through the server (see Shared::close).
    struct Closing {
        BridgeServer::Shared& shared;
        UniqueFd& connection;
        Closing(BridgeServer::Shared& s, UniqueFd& c) : shared(s), connection(c) {}
        Closing(const Closing&) = delete;
        Closing& operator=(const Closing&) = delete;
        ~Closing() { shared.close(connection); }
    } closing{*shared, connection};
    const int fd = connection.get();
    setTimeout(fd, 5, SO_RCVTIMEO);
    setTimeout(fd, 5, SO_SNDTIMEO);
    const auto line = readLine(fd, BridgeRequest::maxSize);
    if (!line) return;
    BridgeRequest request;
    try {
        request = BridgeCoding::decodeRequest(*line);
    } catch (const std::exception&) {
        return;
    }
    if (request.version != BridgeRequest::currentVersion) return;

    // The handler runs here: for an approval answered at once, the hook gets
    // its answer without waiting for any thread to start. It is stopped when
    // the server lets its connections go and, for an approval, when the hook
    // hangs up while it is being decided.
    std::stop_source stop;
    const std::stop_callback serverStopping(shared->stopping.get_token(), [&stop] { stop.request_stop(); });
    const bool approval = request.kind == BridgeRequest::Kind::approval;
    std::optional<HangUpWatch::Ticket> watched;
    if (approval && !(watched = shared->hangUps.watch(fd, stop))) return;  // cannot watch: no decision
    std::optional<BridgeReply> reply;
    try {
        reply = shared->handler ? shared->handler(request, stop.get_token()) : std::nullopt;
    } catch (...) {
        // A failing handler is no decision.
    }
    if (!approval) return;
    shared->hangUps.forget(*watched);
    if (reply) {
        try {
            (void)writeAll(fd, BridgeCoding::line(*reply));
        } catch (const std::exception&) {
            // Unwritable reply: the hook sees no decision.
        }
    }
}

// The thread keeps its own copy of `shared` for as long as this runs.
void acceptLoop(int listenFD, const std::shared_ptr<BridgeServer::Shared>& shared) {
    pthread_setname_np(pthread_self(), "tarnwick-bridge");
    const uid_t self = ::getuid();
    for (;;) {
        UniqueFd fd(::accept4(listenFD, nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Running out of descriptors or memory passes: ending the loop here
            // would leave every later hook hanging on a dead socket until a
            // restart. Wait a moment and accept again; stop()'s shutdown still
            // ends the loop (EINVAL).
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            return;
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred || cred.uid != self)
            continue;
        shared->begin(fd.get());
        try {
            // Handed over only once the thread exists: should it not start,
            // the connection is still ours to close through the server.
            std::thread([number = fd.get(), shared] {
                serve(UniqueFd(number), shared);
                shared->end();
            }).detach();
            (void)fd.release();
        } catch (const std::system_error&) {
            shared->close(fd);
            shared->end();
        }
    }
}

}  // namespace

BridgeServer::StartError::StartError(Kind kind, std::string call, int error)
    : std::runtime_error(kind == Kind::pathTooLong            ? "pathTooLong"
                         : kind == Kind::pathInUseByNonSocket ? "pathInUseByNonSocket"
                                                              : "system(" + call + ", " + std::to_string(error) + ")"),
      kind_(kind),
      call_(std::move(call)),
      error_(error) {}

BridgeServer::BridgeServer(std::string path, Handler handler)
    : path_(std::move(path)), shared_(std::make_shared<Shared>()) {
    shared_->handler = std::move(handler);
}

BridgeServer::~BridgeServer() {
    stop();
    std::unique_lock l(shared_->mutex);
    shared_->idle.wait(l, [this] { return shared_->active == 0; });
}

void BridgeServer::start() {
    if (path_.size() >= BridgePaths::maxSocketPathLength + 1) throw StartError(StartError::Kind::pathTooLong);
    makeFolders(parentFolder(path_));

    // Never follow or replace anything but a socket: a file or link here is
    // someone's data.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) throw StartError(StartError::Kind::pathInUseByNonSocket);
        ::unlink(path_.c_str());
    }

    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw StartError(StartError::Kind::system, "socket", errno);
    const sockaddr_un addr = sockaddrUnix(path_);
    // The socket file is created 0600 from the start, never wider for a moment.
    const mode_t previous = ::umask(0177);
    const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int bindError = errno;
    ::umask(previous);
    if (bound != 0) throw StartError(StartError::Kind::system, "bind", bindError);
    (void)::chmod(path_.c_str(), 0600);
    if (::listen(fd.get(), 16) != 0) throw StartError(StartError::Kind::system, "listen", errno);
    struct stat file {};
    const bool known = ::lstat(path_.c_str(), &file) == 0;
    std::lock_guard l(lock_);
    boundDevice_ = known ? file.st_dev : 0;
    boundInode_ = known ? file.st_ino : 0;
    acceptThread_ = std::thread(acceptLoop, fd.get(), shared_);
    listenFD_ = std::move(fd);
}

void BridgeServer::stop() {
    UniqueFd fd;
    std::thread thread;
    dev_t device = 0;
    ino_t inode = 0;
    {
        std::lock_guard l(lock_);
        fd = std::move(listenFD_);
        thread = std::move(acceptThread_);
        device = boundDevice_;
        inode = boundInode_;
    }
    if (!fd) {
        shared_->release();
        return;
    }
    // shutdown wakes the blocked accept; the descriptor is closed only after the
    // accept thread is gone, so it can never accept on a reused number.
    ::shutdown(fd.get(), SHUT_RDWR);
    if (thread.joinable()) thread.join();
    fd.reset();
    // A server started after us at the same path has replaced our file: that
    // one is its socket, and removing it would cut its hooks off.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == device && st.st_ino == inode)
        ::unlink(path_.c_str());
    shared_->release();
}

namespace BridgeClient {

std::optional<BridgeReply> send(const BridgeRequest& request, const std::string& socketPath, double replyTimeout) {
    std::string line;
    try {
        line = BridgeCoding::line(request);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (socketPath.size() > BridgePaths::maxSocketPathLength) return std::nullopt;
    const UniqueFd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!connection) return std::nullopt;
    const int fd = connection.get();

    const sockaddr_un addr = sockaddrUnix(socketPath);
    // Set before connecting: a connect to an application that accepts nothing
    // and whose queue is full waits for the send time-out, never for ever.
    setTimeout(fd, 2, SO_SNDTIMEO);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
    // Only our own user's application hears the request and decides for us;
    // a listener of anyone else at the path gets nothing and counts as none.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred || cred.uid != ::getuid())
        return std::nullopt;
    if (!writeAll(fd, line)) return std::nullopt;
    if (request.kind != BridgeRequest::Kind::approval) return std::nullopt;

    setTimeout(fd, std::isnan(replyTimeout) ? 0.1 : std::max(replyTimeout, 0.1), SO_RCVTIMEO);
    const auto reply = readLine(fd, BridgeReply::maxSize);
    if (!reply) return std::nullopt;
    try {
        return BridgeCoding::decodeReply(*reply);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace BridgeClient

}  // namespace tarnwick
