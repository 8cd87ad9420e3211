#include "linux/FreedesktopNotifier.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include "XdgPaths.h"

namespace tarnwick {

namespace {

constexpr int kTimeoutMs = 5000;

void watch(const QDBusPendingCall& call, std::function<void(const QDBusMessage&)> done) {
    auto* watcher = new QDBusPendingCallWatcher(call);  // deletes itself after the answer
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [done = std::move(done)](QDBusPendingCallWatcher* w) {
                         w->deleteLater();
                         done(w->reply());
                     });
}

}  // namespace

FreedesktopNotifier::FreedesktopNotifier(QDBusConnection bus) : bus_(std::move(bus)) {}

std::string FreedesktopNotifier::escapeMarkup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

bool FreedesktopNotifier::isAuthorized() const {
    if (!bus_.isConnected() || bus_.interface() == nullptr) return false;
    if (bus_.interface()->isServiceRegistered(kService).value()) return true;
    auto call = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                               "ListActivatableNames");
    const QDBusMessage reply = bus_.call(call, QDBus::Block, kTimeoutMs);
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
           reply.arguments().first().toStringList().contains(kService);
}

void FreedesktopNotifier::checkAuthorized(std::function<void(bool)> done) const {
    if (!bus_.isConnected()) {
        // Still from the event loop, as an answer from the bus would come.
        QTimer::singleShot(0, QCoreApplication::instance(), [done = std::move(done)] { done(false); });
        return;
    }
    auto hasOwner = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "NameHasOwner");
    hasOwner << QString::fromUtf8(kService);
    watch(bus_.asyncCall(hasOwner, kTimeoutMs), [bus = bus_, done = std::move(done)](const QDBusMessage& reply) {
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
            reply.arguments().first().toBool()) {
            done(true);
            return;
        }
        auto activatable = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                          "org.freedesktop.DBus", "ListActivatableNames");
        watch(bus.asyncCall(activatable, kTimeoutMs), [done](const QDBusMessage& names) {
            done(names.type() == QDBusMessage::ReplyMessage && !names.arguments().isEmpty() &&
                 names.arguments().first().toStringList().contains(kService));
        });
    });
}

void FreedesktopNotifier::post(const DesktopNotification& notification, Completion completion) {
    if (!bus_.isConnected()) {
        if (completion) completion(std::string("no session bus"));
        return;
    }
    // Whether the body is read as markup decides whether it is escaped: sent
    // unescaped to such a service, a folder name could inject markup; sent
    // escaped to a plain-text one, it would show the entities.
    auto call = QDBusMessage::createMethodCall(kService, kPath, kService, "GetCapabilities");
    // The connection handle, not the notifier: the answer may come after it is gone.
    watch(bus_.asyncCall(call, kTimeoutMs),
          [bus = bus_, notification, completion = std::move(completion)](const QDBusMessage& reply) mutable {
              const bool markup = reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
                                  reply.arguments().first().toStringList().contains("body-markup");
              notify(bus, notification, markup, std::move(completion));
          });
}

void FreedesktopNotifier::notify(const QDBusConnection& bus, const DesktopNotification& n, bool bodyMarkup,
                                 Completion completion) {
    QVariantMap hints;
    const uchar urgency = n.urgency == DesktopNotification::Urgency::low      ? 0
                          : n.urgency == DesktopNotification::Urgency::normal ? 1
                                                                              : 2;
    hints.insert("urgency", QVariant::fromValue(urgency));
    hints.insert("desktop-entry", QString::fromUtf8(xdg::kAppIdentifier));
    if (n.sound)
        hints.insert("sound-name", QStringLiteral("message-new-instant"));
    else
        hints.insert("suppress-sound", true);
    if (!n.threadIdentifier.empty()) hints.insert("x-tarnwick-thread", QString::fromStdString(n.threadIdentifier));

    auto call = QDBusMessage::createMethodCall(kService, kPath, kService, "Notify");
    const std::string body = bodyMarkup ? escapeMarkup(n.body) : n.body;
    call << QStringLiteral("Tarnwick") << uint(0) << QString() << QString::fromStdString(n.title)
         << QString::fromStdString(body) << QStringList() << hints << int(-1);
    watch(bus.asyncCall(call, kTimeoutMs), [completion = std::move(completion)](const QDBusMessage& reply) {
        if (!completion) return;
        if (reply.type() == QDBusMessage::ReplyMessage)
            completion(std::nullopt);
        else
            completion(reply.errorMessage().isEmpty() ? reply.errorName().toStdString()
                                                      : reply.errorMessage().toStdString());
    });
}

}  // namespace tarnwick
