#pragma once
// Desktop notifications through the session's org.freedesktop.Notifications
// service. The body is escaped (&, <, >) for a service that reads markup in
// it; the summary is plain text by the protocol and goes as it is. Urgency
// and sound travel as the standard "urgency", "sound-name" and
// "suppress-sound" hints. "Authorized" means the service has an owner on the
// bus or can be started by it.

#include <QDBusConnection>

#include "DesktopNotifier.h"

namespace tarnwick {

class FreedesktopNotifier final : public DesktopNotifier {
public:
    static constexpr const char* kService = "org.freedesktop.Notifications";
    static constexpr const char* kPath = "/org/freedesktop/Notifications";

    explicit FreedesktopNotifier(QDBusConnection bus);
    void post(const DesktopNotification& notification, Completion completion) override;
    bool isAuthorized() const override;
    // Asks the bus without blocking; `done` runs from the event loop.
    void checkAuthorized(std::function<void(bool)> done) const override;

    static std::string escapeMarkup(std::string_view text);

private:
    static void notify(const QDBusConnection& bus, const DesktopNotification& notification, bool bodyMarkup,
                       Completion completion);
    QDBusConnection bus_;
};

}  // namespace tarnwick
