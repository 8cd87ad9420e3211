#include "linux/SocketSleepHelperLink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace tarnwick {
namespace {

// Replies are a few bytes; more than this unanswered is not our helper.
constexpr std::size_t kLongestReply = 4096;

}  // namespace

SocketSleepHelperLink::SocketSleepHelperLink(std::filesystem::path socket, QDBusConnection systemBus, uid_t helperUid,
                                             QString unit)
    : socket_(std::move(socket)), bus_(std::move(systemBus)), helperUid_(helperUid), unit_(std::move(unit)) {}

SocketSleepHelperLink::~SocketSleepHelperLink() {
    if (fd_ >= 0) ::close(fd_);
}

void SocketSleepHelperLink::queryUnitState(std::function<void(UnitState)> done) {
    if (!bus_.isConnected()) {
        done(UnitState::notInstalled);
        return;
    }
    auto load = QDBusMessage::createMethodCall("org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                               "org.freedesktop.systemd1.Manager", "LoadUnit");
    load << unit_;
    auto* loading = new QDBusPendingCallWatcher(bus_.asyncCall(load, kUnitQueryTimeoutMs), owner_.get());
    QObject::connect(
        loading, &QDBusPendingCallWatcher::finished, owner_.get(), [this, done](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            const QDBusMessage reply = w->reply();
            if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
                done(UnitState::notInstalled);
                return;
            }
            const QString path = reply.arguments().first().value<QDBusObjectPath>().path();
            auto getAll = QDBusMessage::createMethodCall("org.freedesktop.systemd1", path,
                                                         "org.freedesktop.DBus.Properties", "GetAll");
            getAll << QStringLiteral("org.freedesktop.systemd1.Unit");
            auto* reading = new QDBusPendingCallWatcher(bus_.asyncCall(getAll, kUnitQueryTimeoutMs), owner_.get());
            QObject::connect(reading, &QDBusPendingCallWatcher::finished, owner_.get(),
                             [done](QDBusPendingCallWatcher* r) {
                                 r->deleteLater();
                                 const QDBusPendingReply<QVariantMap> properties = *r;
                                 if (properties.isError()) {
                                     done(UnitState::notInstalled);
                                     return;
                                 }
                                 const QVariantMap map = properties.value();
                                 if (map.value(QStringLiteral("LoadState")).toString() != QStringLiteral("loaded")) {
                                     done(UnitState::notInstalled);
                                     return;
                                 }
                                 done(map.value(QStringLiteral("ActiveState")).toString() == QStringLiteral("active")
                                          ? UnitState::running
                                          : UnitState::installedNotRunning);
                             });
        });
}

bool SocketSleepHelperLink::connectToHelper() {
    if (fd_ >= 0) return true;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const auto path = socket_.string();
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Non-blocking from the start: a helper whose backlog is full makes
    // connect() fail (EAGAIN) rather than wait on the GUI thread.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return false;
    }
    // Whoever can bind that path could otherwise tell us that sleep is held
    // off when it is not.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != helperUid_) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    refused_ = false;
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, owner_.get());
    QObject::connect(notifier_, &QSocketNotifier::activated, notifier_, [this] {
        if (!readAvailable()) lost();
    });
    return true;
}

bool SocketSleepHelperLink::write(bool disabled, double leaseSeconds) {
    nlohmann::json request = {{"op", "setSleepDisabled"}, {"disabled", disabled}};
    if (disabled) request["leaseSeconds"] = leaseSeconds;
    const std::string line = request.dump() + "\n";
    return ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
}

bool SocketSleepHelperLink::send(bool disabled, double leaseSeconds, std::function<void(bool)> reply) {
    if (!connectToHelper()) return false;
    if (!write(disabled, leaseSeconds)) {
        // A helper that refused us may already have closed; what it said
        // before that (that it refuses us) is still there to read.
        readAvailable();
        lost();
        return false;
    }
    replies_.push_back(std::move(reply));
    return true;
}

bool SocketSleepHelperLink::sendAndWait(bool disabled, double leaseSeconds, std::chrono::milliseconds limit) {
    bool answered = false;
    if (!send(disabled, leaseSeconds, [&answered](bool) { answered = true; })) return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!answered && fd_ >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        if (!readAvailable()) lost();
    }
    if (!answered && fd_ >= 0) {
        // The reply may still come, but nobody will wait for it any more.
        replies_.back() = nullptr;
    }
    return answered;
}

bool SocketSleepHelperLink::readAvailable() {
    char buffer[512];
    for (;;) {
        ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        if (got == 0) return false;
        if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        pending_.append(buffer, static_cast<std::size_t>(got));
        for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
            const std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            bool disabled = false;
            try {
                const auto reply = nlohmann::json::parse(line);
                if (reply.contains("refused")) {
                    refused_ = reply.at("refused").get<bool>();
                    return false;
                }
                if (replies_.empty()) return false;
                disabled = reply.at("sleepDisabled").get<bool>();
            } catch (const std::exception&) {
                return false;
            }
            auto reply = std::move(replies_.front());
            replies_.pop_front();
            if (reply) reply(disabled);
            if (fd_ < 0) return true;
        }
        if (pending_.size() > kLongestReply) return false;
    }
}

void SocketSleepHelperLink::lost() {
    if (fd_ < 0) return;
    // The notifier may be the caller; it goes once control is back in the loop.
    notifier_->setEnabled(false);
    notifier_->deleteLater();
    notifier_ = nullptr;
    ::close(fd_);
    fd_ = -1;
    pending_.clear();
    replies_.clear();
    if (refused_) {
        if (onRefused) onRefused();
    } else if (onLost) {
        onLost();
    }
}

}  // namespace tarnwick
