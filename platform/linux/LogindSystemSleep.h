#pragma once
// System sleep through logind's Suspend on the system bus (without asking
// interactively: a refusal is reported, not turned into a dialog).

#include <QDBusConnection>

#include "SystemSleep.h"

namespace tarnwick {

class LogindSystemSleep final : public SystemSleep {
public:
    explicit LogindSystemSleep(QDBusConnection bus) : bus_(std::move(bus)) {}
    std::string sleepNow() override;

private:
    QDBusConnection bus_;
};

}  // namespace tarnwick
