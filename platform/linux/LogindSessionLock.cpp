#include "linux/LogindSessionLock.h"

#include <unistd.h>

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QDBusVariant>
#include <QObject>

namespace tarnwick {

namespace {
constexpr int kCallTimeoutMs = 1000;
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";

std::optional<bool> lockedHintFrom(const QDBusMessage& reply) {
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
    QVariant v = reply.arguments().first();
    if (v.canConvert<QDBusVariant>()) v = v.value<QDBusVariant>().variant();
    if (v.metaType().id() != QMetaType::Bool) return std::nullopt;
    return v.toBool();
}
}  // namespace

class LogindSignalReceiver : public QObject {
    Q_OBJECT
public:
    explicit LogindSignalReceiver(QDBusConnection bus) : bus_(std::move(bus)) {}

    std::function<void()> onLocked;
    std::function<void()> onUnlocked;

public slots:
    void lockSignal(const QDBusMessage& message) {
        if (fromSessionManager(message) && onLocked) onLocked();
    }
    void unlockSignal(const QDBusMessage& message) {
        if (fromSessionManager(message) && onUnlocked) onUnlocked();
    }

private:
    bool fromSessionManager(const QDBusMessage& message) {
        auto* iface = bus_.interface();
        if (iface == nullptr) return false;
        QDBusReply<QString> owner = iface->serviceOwner(LogindSessionLock::kService);
        return owner.isValid() && !owner.value().isEmpty() && owner.value() == message.service();
    }

    QDBusConnection bus_;
};

LogindSessionLock::LogindSessionLock(QDBusConnection bus, QString sessionPath)
    : bus_(std::move(bus)),
      sessionPath_(std::move(sessionPath)),
      receiver_(std::make_unique<LogindSignalReceiver>(bus_)) {
    if (sessionPath_.isEmpty()) sessionPath_ = findSessionPath();
    // No sender filter in the match: the receiver checks the sender itself, so
    // that the rule holds whatever the bus library does with well-known names.
    bus_.connect(QString(), sessionPath_, kSessionInterface, "Lock", receiver_.get(), SLOT(lockSignal(QDBusMessage)));
    bus_.connect(QString(), sessionPath_, kSessionInterface, "Unlock", receiver_.get(),
                 SLOT(unlockSignal(QDBusMessage)));
}

LogindSessionLock::~LogindSessionLock() {
    bus_.disconnect(QString(), sessionPath_, kSessionInterface, "Lock", receiver_.get(),
                    SLOT(lockSignal(QDBusMessage)));
    bus_.disconnect(QString(), sessionPath_, kSessionInterface, "Unlock", receiver_.get(),
                    SLOT(unlockSignal(QDBusMessage)));
}

QString LogindSessionLock::findSessionPath() {
    auto call = QDBusMessage::createMethodCall(kService, kManagerPath, kManagerInterface, "GetSessionByPID");
    call << static_cast<uint>(::getpid());
    QDBusReply<QDBusObjectPath> reply = bus_.call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.isValid()) return reply.value().path();
    // Not started inside a session (for instance from a terminal multiplexer
    // started elsewhere): logind resolves "auto" to the caller's display session.
    return QStringLiteral("/org/freedesktop/login1/session/auto");
}

QDBusMessage LogindSessionLock::lockedHintQuery() const {
    auto call = QDBusMessage::createMethodCall(kService, sessionPath_, "org.freedesktop.DBus.Properties", "Get");
    call << QString(kSessionInterface) << QStringLiteral("LockedHint");
    return call;
}

std::optional<bool> LogindSessionLock::isLocked() {
    return lockedHintFrom(bus_.call(lockedHintQuery(), QDBus::Block, kCallTimeoutMs));
}

void LogindSessionLock::readLocked(std::function<void(std::optional<bool>)> done) {
    // The watcher belongs to the receiver, so an answer that comes after this
    // object is gone is dropped with it.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(lockedHintQuery(), kCallTimeoutMs), receiver_.get());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, receiver_.get(),
                     [done = std::move(done)](QDBusPendingCallWatcher* w) {
                         w->deleteLater();
                         done(lockedHintFrom(w->reply()));
                     });
}

void LogindSessionLock::observe(std::function<void()> onLocked, std::function<void()> onUnlocked) {
    receiver_->onLocked = std::move(onLocked);
    receiver_->onUnlocked = std::move(onUnlocked);
}

}  // namespace tarnwick

#include "LogindSessionLock.moc"
