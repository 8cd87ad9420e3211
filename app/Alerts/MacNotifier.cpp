#include "Alerts/MacNotifier.h"

#include "Logging/AppLog.h"

namespace tarnwick::MacNotifier {

DesktopNotification notification(const RaisedAlert& alert) {
    DesktopNotification n;
    n.title = alert.title;
    n.body = alert.body;
    n.threadIdentifier = "tarnwick.alert." + std::string(rawName(alert.kind));
    // Critical urgency is what lets a notification through the desktop's
    // do-not-disturb, as a time-sensitive one does.
    n.urgency = alert.severity == AlertSeverity::critical ? DesktopNotification::Urgency::critical
                                                          : DesktopNotification::Urgency::normal;
    n.sound = alert.severity != AlertSeverity::info;
    return n;
}

void post(DesktopNotifier& notifier, const RaisedAlert& alert) {
    notifier.post(notification(alert), [](const std::optional<std::string>& error) {
        if (error) AppLog::write("alerts: Mac notification failed " + *error);
    });
}

void authorizationStatus(const DesktopNotifier& notifier, std::function<void(bool)> done) {
    notifier.checkAuthorized(std::move(done));
}

}  // namespace tarnwick::MacNotifier
