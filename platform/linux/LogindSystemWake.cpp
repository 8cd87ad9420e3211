#include "linux/LogindSystemWake.h"

#include <QDBusConnectionInterface>
#include <QDBusReply>

namespace tarnwick {
namespace {
constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
}  // namespace

LogindSystemWake::LogindSystemWake(QDBusConnection bus) : bus_(std::move(bus)) {
    // No sender in the match: the slot checks the sender against the name's
    // owner itself, so a restarted logind is followed.
    bus_.connect(QString(), kManagerPath, kManagerInterface, "PrepareForSleep", this,
                 SLOT(prepareForSleep(QDBusMessage)));
}

LogindSystemWake::~LogindSystemWake() {
    bus_.disconnect(QString(), kManagerPath, kManagerInterface, "PrepareForSleep", this,
                    SLOT(prepareForSleep(QDBusMessage)));
}

void LogindSystemWake::observe(std::function<void()> onWake) {
    onWake_ = std::move(onWake);
}

void LogindSystemWake::prepareForSleep(const QDBusMessage& message) {
    auto args = message.arguments();
    if (args.size() != 1 || args[0].metaType().id() != QMetaType::Bool || args[0].toBool()) return;
    auto* iface = bus_.interface();
    if (iface == nullptr) return;
    QDBusReply<QString> owner = iface->serviceOwner(kService);
    if (!owner.isValid() || owner.value().isEmpty() || owner.value() != message.service()) return;
    if (onWake_) onWake_();
}

}  // namespace tarnwick
