#pragma once
// Power assertions as logind inhibitor locks: the lock lives as long as we
// keep the file descriptor logind hands back, and logind drops it by itself if
// the process dies.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <map>
#include <memory>
#include <optional>

#include "PowerAssertions.h"
#include "UniqueFd.h"

namespace tarnwick {

class LogindPowerAssertions final : public PowerAssertions {
public:
    explicit LogindPowerAssertions(QDBusConnection bus);
    LogindPowerAssertions(const LogindPowerAssertions&) = delete;
    LogindPowerAssertions& operator=(const LogindPowerAssertions&) = delete;
    ~LogindPowerAssertions() override;

    Result create(std::string_view type, std::string_view name) override;
    void createAsync(std::string_view type, std::string_view name, std::function<void(Result)> done) override;
    void release(std::uint32_t id) override;

private:
    std::optional<QDBusMessage> inhibitCall(std::string_view type, std::string_view name) const;
    Result keep(const QDBusMessage& reply);

    // Owns the watchers of calls in flight: they go, unanswered, with us.
    std::unique_ptr<QObject> pending_ = std::make_unique<QObject>();
    QDBusConnection bus_;
    std::map<std::uint32_t, UniqueFd> fds_;
    std::uint32_t next_ = 1;
};

}  // namespace tarnwick
