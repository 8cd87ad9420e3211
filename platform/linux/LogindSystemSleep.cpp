#include "linux/LogindSystemSleep.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>

namespace tarnwick {

void LogindSystemSleep::sleepNow(std::function<void(const std::string&)> failed) {
    auto call = QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                               "org.freedesktop.login1.Manager", "Suspend");
    call << false;
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, kTimeoutMs), owner_.get());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, owner_.get(),
                     [failed = std::move(failed)](QDBusPendingCallWatcher* w) {
                         w->deleteLater();
                         const QDBusMessage reply = w->reply();
                         if (reply.type() == QDBusMessage::ReplyMessage || !failed) return;
                         auto text = reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage();
                         failed(text.isEmpty() ? std::string("no answer") : text.toStdString());
                     });
}

}  // namespace tarnwick
