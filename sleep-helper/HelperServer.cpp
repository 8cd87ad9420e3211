#include "HelperServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

namespace tarnwick {
namespace {

// A request is a few dozen bytes; anything longer is not one of ours.
constexpr std::size_t kLongestLine = 4096;

timespec toTimespec(std::chrono::milliseconds ms) {
    return {static_cast<time_t>(ms.count() / 1000), static_cast<long>((ms.count() % 1000) * 1'000'000)};
}

}  // namespace

HelperServer::HelperServer(SleepSwitch& sleepSwitch, Options options)
    : switch_(sleepSwitch),
      options_(std::move(options)),
      book_([this](bool disabled) { return applySwitch(disabled) == 0; }) {
    if (!options_.log) options_.log = [](const std::string&) {};
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const auto path = options_.socket.string();
    if (path.size() >= sizeof addr.sun_path) throw std::system_error(ENAMETOOLONG, std::generic_category(), path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    // Before any client can connect: a predecessor that died holding sleep
    // off is undone here.
    book_.start();

    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    ::unlink(path.c_str());
    // Anyone may connect; admission is by the peer's credentials.
    const mode_t old = ::umask(0);
    int r = ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (r != 0 || ::listen(listen_, 16) != 0) {
        int e = errno;
        ::close(listen_);
        throw std::system_error(e, std::generic_category(), "bind " + path);
    }
    timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (timer_ < 0) throw std::system_error(errno, std::generic_category(), "timerfd");
    itimerspec spec{toTimespec(options_.tickPeriod), toTimespec(options_.tickPeriod)};
    ::timerfd_settime(timer_, 0, &spec, nullptr);
}

HelperServer::~HelperServer() {
    for (auto& [fd, client] : clients_) ::close(fd);
    if (timer_ >= 0) ::close(timer_);
    if (listen_ >= 0) ::close(listen_);
}

int HelperServer::applySwitch(bool disabled) {
    int status = switch_.set(disabled);
    options_.log(std::string("disablesleep ") + (disabled ? "1" : "0") + " -> " + std::to_string(status));
    return status;
}

bool HelperServer::sleepDisabledAnswer() {
    // After a failed restore the book cannot tell; the system can.
    if (auto applied = book_.applied()) return *applied;
    return switch_.isSleepDisabled();
}

void HelperServer::tick() {
    book_.tick(options_.clock());
}

void HelperServer::shutdown() {
    book_.shutdown();
}

bool HelperServer::pollOnce(int timeoutMs) {
    // Also what arrived during the switch's own calls, which poll() will not see again.
    if (auto line = switch_.processEvents(); !line.empty()) options_.log(line);
    std::vector<pollfd> fds{
        {listen_, POLLIN, 0}, {timer_, POLLIN, 0}, {options_.stopFd, POLLIN, 0}, {switch_.eventFd(), POLLIN, 0}};
    const std::size_t firstClient = fds.size();
    for (const auto& [fd, client] : clients_) fds.push_back({fd, POLLIN, 0});
    int n = ::poll(fds.data(), fds.size(), timeoutMs);
    if (n <= 0) return true;
    if ((fds[2].revents & POLLIN) != 0) {
        shutdown();
        options_.log("SIGTERM, sleep restored");
        return false;
    }
    if (fds[3].revents != 0) {
        if (auto line = switch_.processEvents(); !line.empty()) options_.log(line);
    }
    if ((fds[1].revents & POLLIN) != 0) {
        std::uint64_t expirations = 0;
        if (::read(timer_, &expirations, sizeof expirations) > 0) tick();
    }
    for (std::size_t i = firstClient; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        auto it = clients_.find(fds[i].fd);
        if (it != clients_.end() && !serve(fds[i].fd, it->second)) drop(fds[i].fd);
    }
    if ((fds[0].revents & POLLIN) != 0) accept();
    return true;
}

void HelperServer::accept() {
    for (;;) {
        int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        std::string why;
        if (!options_.admission.admitsPeer(fd, &why)) {
            logRefusal(why);
            // Said once, so that the app can show "refused" rather than
            // keep reconnecting to a helper it believes available.
            static constexpr char kRefused[] = "{\"refused\":true}\n";
            [[maybe_unused]] auto sent = ::send(fd, kRefused, sizeof kRefused - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(fd);
            continue;
        }
        clients_[fd] = Client{nextClient_++, {}};
    }
}

void HelperServer::logRefusal(const std::string& why) {
    // Anyone may connect, as often as they like: the log stays readable.
    const Date now = options_.clock();
    if (now - refusalWindow_ >= kRefusalWindow || now < refusalWindow_) {
        if (unloggedRefusals_ > 0)
            options_.log(std::to_string(unloggedRefusals_) + " more connections refused, not logged");
        refusalWindow_ = now;
        loggedRefusals_ = 0;
        unloggedRefusals_ = 0;
    }
    if (loggedRefusals_ < kRefusalsLoggedPerWindow) {
        ++loggedRefusals_;
        options_.log("refused " + why);
    } else {
        ++unloggedRefusals_;
    }
}

bool HelperServer::serve(int fd, Client& client) {
    char buffer[1024];
    for (;;) {
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got == 0) return false;
        if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        client.pending.append(buffer, static_cast<std::size_t>(got));
        for (auto nl = client.pending.find('\n'); nl != std::string::npos; nl = client.pending.find('\n')) {
            std::string line = client.pending.substr(0, nl);
            client.pending.erase(0, nl + 1);
            if (!answer(fd, client, line)) return false;
        }
        if (client.pending.size() > kLongestLine) return false;
    }
}

bool HelperServer::answer(int fd, Client& client, const std::string& line) {
    nlohmann::json reply;
    try {
        const auto request = nlohmann::json::parse(line);
        const auto& op = request.at("op").get_ref<const std::string&>();
        if (op == "setSleepDisabled") {
            if (request.at("disabled").get<bool>()) {
                const double lease = request.at("leaseSeconds").get<double>();
                book_.enable(client.number, lease, options_.clock());
            } else {
                book_.disable(client.number);
            }
            reply = {{"sleepDisabled", sleepDisabledAnswer()}};
        } else if (op == "sleepDisabled") {
            reply = {{"sleepDisabled", switch_.isSleepDisabled()}};
        } else if (op == "version") {
            reply = {{"version", "1"}};
        } else {
            return false;
        }
    } catch (const std::exception&) {
        return false;
    }
    const std::string text = reply.dump() + "\n";
    // A reply is a few bytes; a peer that cannot take them is not reading.
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

void HelperServer::drop(int fd) {
    auto it = clients_.find(fd);
    if (it == clients_.end()) return;
    const std::int64_t number = it->second.number;
    ::close(fd);
    clients_.erase(it);
    book_.clientGone(number);
    options_.log("client " + std::to_string(number) +
                 " gone, sleep disabled: " + (sleepDisabledAnswer() ? "true" : "false"));
}

}  // namespace tarnwick
