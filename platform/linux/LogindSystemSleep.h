#pragma once
// System sleep through logind's Suspend on the system bus (without asking
// interactively: a refusal is reported, not turned into a dialog). The call
// is asynchronous: logind answers only once the machine is about to sleep,
// or not at all when it hangs.

#include <QDBusConnection>
#include <QObject>
#include <memory>

#include "SystemSleep.h"

namespace tarnwick {

class LogindSystemSleep final : public SystemSleep {
public:
    static constexpr int kTimeoutMs = 5000;

    explicit LogindSystemSleep(QDBusConnection bus) : bus_(std::move(bus)) {}
    void sleepNow(std::function<void(const std::string&)> failed) override;

private:
    QDBusConnection bus_;
    // Owns the calls in flight: their answers go with us.
    std::unique_ptr<QObject> owner_ = std::make_unique<QObject>();
};

}  // namespace tarnwick
