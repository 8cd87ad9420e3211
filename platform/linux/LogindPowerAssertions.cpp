#include "linux/LogindPowerAssertions.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusUnixFileDescriptor>

namespace tarnwick {

LogindPowerAssertions::LogindPowerAssertions(QDBusConnection bus) : bus_(std::move(bus)) {}

LogindPowerAssertions::~LogindPowerAssertions() = default;

namespace {
constexpr int kInhibitTimeoutMs = 2000;
}  // namespace

std::optional<QDBusMessage> LogindPowerAssertions::inhibitCall(std::string_view type, std::string_view name) const {
    if (type != kPreventUserIdleDisplaySleep) return std::nullopt;
    auto call = QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                               "org.freedesktop.login1.Manager", "Inhibit");
    call << QStringLiteral("idle") << QStringLiteral("Tarnwick")
         << QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())) << QStringLiteral("block");
    return call;
}

PowerAssertions::Result LogindPowerAssertions::keep(const QDBusMessage& reply) {
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {-1, 0};
    auto fd = reply.arguments().first().value<QDBusUnixFileDescriptor>();
    if (!fd.isValid()) return {-1, 0};
    // The descriptor object closes its copy on destruction; keep our own.
    UniqueFd own(::fcntl(fd.fileDescriptor(), F_DUPFD_CLOEXEC, 0));
    if (!own) return {errno, 0};
    std::uint32_t id = next_++;
    fds_[id] = std::move(own);
    return {0, id};
}

PowerAssertions::Result LogindPowerAssertions::create(std::string_view type, std::string_view name) {
    auto call = inhibitCall(type, name);
    if (!call) return {-1, 0};
    return keep(bus_.call(*call, QDBus::Block, kInhibitTimeoutMs));
}

void LogindPowerAssertions::createAsync(std::string_view type, std::string_view name,
                                        std::function<void(Result)> done) {
    auto call = inhibitCall(type, name);
    if (!call) {
        done({-1, 0});
        return;
    }
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(*call, kInhibitTimeoutMs), pending_.get());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, pending_.get(),
                     [this, done = std::move(done)](QDBusPendingCallWatcher* w) {
                         w->deleteLater();
                         done(keep(w->reply()));
                     });
}

void LogindPowerAssertions::release(std::uint32_t id) {
    fds_.erase(id);  // closing the descriptor ends the inhibitor
}

}  // namespace tarnwick
