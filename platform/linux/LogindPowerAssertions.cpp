#include "linux/LogindPowerAssertions.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>

namespace tarnwick {

LogindPowerAssertions::LogindPowerAssertions(QDBusConnection bus) : bus_(std::move(bus)) {}

LogindPowerAssertions::~LogindPowerAssertions() = default;

PowerAssertions::Result LogindPowerAssertions::create(std::string_view type, std::string_view name) {
    QString what;
    if (type == kPreventUserIdleDisplaySleep)
        what = QStringLiteral("idle");
    else
        return {-1, 0};

    auto call = QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                               "org.freedesktop.login1.Manager", "Inhibit");
    call << what << QStringLiteral("Tarnwick") << QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()))
         << QStringLiteral("block");
    QDBusMessage reply = bus_.call(call, QDBus::Block, 2000);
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

void LogindPowerAssertions::release(std::uint32_t id) {
    fds_.erase(id);  // closing the descriptor ends the inhibitor
}

}  // namespace tarnwick
