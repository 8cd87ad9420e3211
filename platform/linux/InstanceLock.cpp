#include "InstanceLock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

namespace tarnwick {

InstanceLock::Attempt InstanceLock::acquire(const std::filesystem::path& file) {
    Attempt a;
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
        a.error = std::generic_category().message(errno);
        return a;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        if (e == EWOULDBLOCK) {
            a.outcome = Outcome::heldElsewhere;
        } else {
            a.error = std::generic_category().message(e);
        }
        return a;
    }
    a.outcome = Outcome::acquired;
    a.lock.emplace(InstanceLock(std::move(fd)));
    return a;
}

namespace {

// "reopen\n", "reopen settings=<pane>\n" to open a settings pane, or
// "reopen pairing\n" to open the pairing window.
constexpr std::string_view kRequestWord = "reopen";
constexpr std::string_view kPaneKey = " settings=";
constexpr std::string_view kPairingWord = " pairing";
constexpr std::string_view kAnswer = "ok\n";
// Requests in progress at once; more are closed at once, so that a flood of
// idle connections costs nothing but their refusal.
constexpr std::size_t kMaxConnections = 8;
constexpr int kRequestTimeoutMs = 2000;

std::optional<sockaddr_un> socketAddress(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& p = path.native();
    if (p.empty() || p.size() >= sizeof(addr.sun_path)) return std::nullopt;
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    return addr;
}

bool isPaneName(std::string_view name) {
    return !name.empty() && name.size() <= ReopenListener::kMaxPaneName &&
           name.find_first_not_of("abcdefghijklmnopqrstuvwxyz") == std::string_view::npos;
}

enum class Parse { incomplete, invalid, request };

// What has come so far: the beginning of a request, a whole one (in
// `request`), or anything else.
Parse parseRequest(std::string_view received, ReopenRequest& request) {
    const std::size_t nl = received.find('\n');
    const bool complete = nl != std::string_view::npos;
    if (complete && nl + 1 != received.size()) return Parse::invalid;
    const std::string_view line = received.substr(0, nl);
    if (line.size() <= kRequestWord.size()) {
        if (!kRequestWord.starts_with(line)) return Parse::invalid;
        if (!complete) return Parse::incomplete;
        if (line != kRequestWord) return Parse::invalid;
        request = {};
        return Parse::request;
    }
    const std::string_view rest = line.substr(kRequestWord.size());
    // " " begins both forms; what follows it tells them apart.
    if (kPairingWord.starts_with(rest)) {
        if (!complete) return Parse::incomplete;
        if (rest != kPairingWord) return Parse::invalid;
        request = {std::nullopt, true};
        return Parse::request;
    }
    if (rest.size() <= kPaneKey.size()) {
        if (!kPaneKey.starts_with(rest)) return Parse::invalid;
        return complete ? Parse::invalid : Parse::incomplete;
    }
    if (!rest.starts_with(kPaneKey)) return Parse::invalid;
    const std::string_view name = rest.substr(kPaneKey.size());
    if (!isPaneName(name)) return Parse::invalid;
    if (!complete) return Parse::incomplete;
    request = {std::string(name), false};
    return Parse::request;
}

bool peerIsOurUser(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof(cred) &&
           cred.uid == ::geteuid();
}

}  // namespace

struct ReopenListener::Connection {
    UniqueFd fd;
    QSocketNotifier* notifier = nullptr;
    std::string received;
    ReopenRequest request;
    bool done = false;
};

ReopenListener::ReopenListener(std::filesystem::path socket, RequestHandler onReopen)
    : path_(std::move(socket)), onReopen_(std::move(onReopen)), context_(std::make_unique<QObject>()) {
    // Bound under a passing name and renamed into place once it listens, so
    // that a later launch never finds the name without a listener behind it.
    auto passing = path_;
    passing += ".new";
    auto addr = socketAddress(passing);
    if (!addr) throw std::system_error(std::make_error_code(std::errc::filename_too_long), path_.string());
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd_) throw std::system_error(errno, std::generic_category(), "socket");
    std::error_code ignored;
    std::filesystem::remove(passing, ignored);
    if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0 ||
        ::listen(fd_.get(), 8) != 0 || ::rename(passing.c_str(), path_.c_str()) != 0) {
        int e = errno;
        fd_.reset();
        std::filesystem::remove(passing, ignored);
        throw std::system_error(e, std::generic_category(), "listen at " + path_.string());
    }
    auto* notifier = new QSocketNotifier(fd_.get(), QSocketNotifier::Read, context_.get());
    QObject::connect(notifier, &QSocketNotifier::activated, context_.get(), [this] { acceptOne(); });
}

ReopenListener::~ReopenListener() {
    context_.reset();  // the notifiers go before their descriptors
    connections_.clear();
    fd_.reset();
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

void ReopenListener::acceptOne() {
    UniqueFd fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd || !peerIsOurUser(fd.get()) || connections_.size() >= kMaxConnections) return;
    auto c = std::make_shared<Connection>();
    connections_.push_back(c);
    c->fd = std::move(fd);
    c->notifier = new QSocketNotifier(c->fd.get(), QSocketNotifier::Read, context_.get());
    QObject::connect(c->notifier, &QSocketNotifier::activated, c->notifier, [this, c] {
        char buf[16];
        ssize_t n = ::recv(c->fd.get(), buf, sizeof(buf), 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (n <= 0) return finish(*c, false);
        c->received.append(buf, static_cast<std::size_t>(n));
        switch (parseRequest(c->received, c->request)) {
            case Parse::request:
                return finish(*c, true);
            case Parse::invalid:
                return finish(*c, false);
            case Parse::incomplete:
                break;
        }
    });
    QTimer::singleShot(kRequestTimeoutMs, c->notifier, [this, c] { finish(*c, false); });
}

void ReopenListener::finish(Connection& c, bool reopen) {
    if (c.done) return;
    c.done = true;
    if (reopen) (void)!::send(c.fd.get(), kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    c.notifier->setEnabled(false);
    c.notifier->deleteLater();
    c.fd.reset();
    const ReopenRequest request = c.request;
    std::erase_if(connections_, [&c](const auto& live) { return live.get() == &c; });
    if (reopen && onReopen_) onReopen_(request);
}

ReopenAnswer requestReopen(const std::filesystem::path& socket, std::chrono::milliseconds timeout,
                           const std::optional<std::string>& settingsPane) {
    return requestReopen(socket, timeout, ReopenRequest{settingsPane, false});
}

ReopenAnswer requestReopen(const std::filesystem::path& socket, std::chrono::milliseconds timeout,
                           const ReopenRequest& request) {
    std::string said(kRequestWord);
    if (request.pairing)
        said.append(kPairingWord);
    else if (request.settingsPane)
        said.append(kPaneKey).append(isPaneName(*request.settingsPane) ? *request.settingsPane : "general");
    said += '\n';
    auto addr = socketAddress(socket);
    if (!addr) return ReopenAnswer::noAnswer;
    const UniqueFd owned(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!owned) return ReopenAnswer::noAnswer;
    const int fd = owned.get();
    // A listener that stopped accepting fills its backlog; connecting would
    // then wait for good without a send time-out.
    timeval limit{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) return ReopenAnswer::noAnswer;
    // Who listens is checked before anything is said to it.
    if (!peerIsOurUser(fd)) return ReopenAnswer::refused;
    if (::send(fd, said.data(), said.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(said.size()))
        return ReopenAnswer::noAnswer;

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string answer;
    while (answer.size() < kAnswer.size()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return ReopenAnswer::noAnswer;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return ReopenAnswer::noAnswer;
        char buf[8];
        ssize_t n = ::recv(fd, buf, kAnswer.size() - answer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return ReopenAnswer::noAnswer;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    return answer == kAnswer ? ReopenAnswer::shown : ReopenAnswer::noAnswer;
}

}  // namespace tarnwick
