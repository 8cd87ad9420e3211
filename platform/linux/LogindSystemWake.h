#pragma once
// Wake-ups from logind's Manager.PrepareForSleep(false) signal. A signal
// counts only when its sender owns org.freedesktop.login1 at that moment, as
// anybody on the bus can send one with the same name. GUI thread.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <memory>

#include "SystemWake.h"

namespace tarnwick {

class LogindSystemWake final : public QObject, public SystemWake {
    Q_OBJECT
public:
    explicit LogindSystemWake(QDBusConnection bus);
    ~LogindSystemWake() override;
    LogindSystemWake(const LogindSystemWake&) = delete;
    LogindSystemWake& operator=(const LogindSystemWake&) = delete;

    void observe(std::function<void()> onWake) override;

private slots:
    void prepareForSleep(const QDBusMessage& message);

private:
    QDBusConnection bus_;
    std::function<void()> onWake_;
};

}  // namespace tarnwick
