#pragma once
// The session lock over systemd-logind: Session.LockedHint for the reading,
// the session object's Lock and Unlock signals for the notifications.
//
// A signal counts only when its sender is the current owner of the name
// org.freedesktop.login1 on that bus; the check asks the bus at the moment of
// the signal, so a restarted logind is followed. Use on the GUI thread.

#include <QDBusConnection>
#include <QString>
#include <memory>

#include "SessionLockState.h"

namespace tarnwick {

class LogindSignalReceiver;

class LogindSessionLock final : public SessionLockState {
public:
    static constexpr const char* kService = "org.freedesktop.login1";

    // sessionPath: the session object; empty to find this process's session.
    explicit LogindSessionLock(QDBusConnection bus, QString sessionPath = {});
    LogindSessionLock(const LogindSessionLock&) = delete;
    LogindSessionLock& operator=(const LogindSessionLock&) = delete;
    ~LogindSessionLock() override;

    const QString& sessionPath() const { return sessionPath_; }

    std::optional<bool> isLocked() override;
    void readLocked(std::function<void(std::optional<bool>)> done) override;
    void observe(std::function<void()> onLocked, std::function<void()> onUnlocked) override;

private:
    QString findSessionPath();
    QDBusMessage lockedHintQuery() const;

    QDBusConnection bus_;
    QString sessionPath_;
    std::unique_ptr<LogindSignalReceiver> receiver_;
};

}  // namespace tarnwick
