#include "linux/LogindSystemSleep.h"

#include <QDBusMessage>

namespace tarnwick {

std::string LogindSystemSleep::sleepNow() {
    auto call = QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                               "org.freedesktop.login1.Manager", "Suspend");
    call << false;
    auto reply = bus_.call(call, QDBus::Block, 5000);
    if (reply.type() == QDBusMessage::ReplyMessage) return {};
    auto text = reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage();
    return text.isEmpty() ? std::string("no answer") : text.toStdString();
}

}  // namespace tarnwick
