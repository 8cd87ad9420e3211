#pragma once
// A raised alert as a desktop notification: its title and body, grouped by
// kind ("tarnwick.alert." + the kind's raw name), critical urgency for
// critical alerts, a sound for all but info alerts. A refusal by the desktop
// writes one log line; nothing else follows from it.

#include "Alerts/AlertEngine.h"
#include "DesktopNotifier.h"

namespace tarnwick::MacNotifier {

DesktopNotification notification(const RaisedAlert& alert);
void post(DesktopNotifier& notifier, const RaisedAlert& alert);
// Whether notifications can be shown at all (a notification service is
// there), answered to `done` on the GUI thread without waiting for the system.
void authorizationStatus(const DesktopNotifier& notifier, std::function<void(bool)> done);

}  // namespace tarnwick::MacNotifier
