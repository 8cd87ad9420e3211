#pragma once
// Idle-display-sleep assertions through the desktop's
// org.freedesktop.ScreenSaver service on the session bus: Inhibit hands back a
// cookie that UnInhibit gives back. The service drops our inhibitions by
// itself when our bus connection ends. Other assertion types are refused.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <map>
#include <memory>
#include <optional>

#include "PowerAssertions.h"

namespace tarnwick {

class ScreenSaverPowerAssertions final : public PowerAssertions {
public:
    static constexpr const char* kService = "org.freedesktop.ScreenSaver";

    explicit ScreenSaverPowerAssertions(QDBusConnection bus);
    ScreenSaverPowerAssertions(const ScreenSaverPowerAssertions&) = delete;
    ScreenSaverPowerAssertions& operator=(const ScreenSaverPowerAssertions&) = delete;
    ~ScreenSaverPowerAssertions() override;

    Result create(std::string_view type, std::string_view name) override;
    void createAsync(std::string_view type, std::string_view name, std::function<void(Result)> done) override;
    void release(std::uint32_t id) override;

private:
    std::optional<QDBusMessage> inhibitCall(std::string_view type, std::string_view name) const;
    Result keep(const QDBusMessage& reply);

    std::unique_ptr<QObject> pending_ = std::make_unique<QObject>();
    QDBusConnection bus_;
    std::map<std::uint32_t, std::uint32_t> cookies_;
    std::uint32_t next_ = 1;
};

}  // namespace tarnwick
