#pragma once
// Notifications on the user's desktop. A notification is shown at once and
// never replaces an earlier one; its texts are plain text (an implementation
// escapes them for a service that reads markup).
//
// GUI thread: post() returns at once; the completion runs later on the same
// thread, with the service's error text when it refused, or none.

#include <functional>
#include <optional>
#include <string>

namespace tarnwick {

struct DesktopNotification {
    enum class Urgency { low, normal, critical };

    std::string title, body;
    // Groups the notifications of one kind where the desktop can.
    std::string threadIdentifier;
    Urgency urgency = Urgency::normal;
    bool sound = false;
};

class DesktopNotifier {
public:
    using Completion = std::function<void(const std::optional<std::string>& error)>;

    virtual ~DesktopNotifier() = default;
    virtual void post(const DesktopNotification& notification, Completion completion) = 0;
    // Whether a notification could be shown now: a notification service is there.
    virtual bool isAuthorized() const = 0;
    // isAuthorized() without waiting for the system: `done` gets the answer
    // on the GUI thread, possibly before this returns.
    // NOLINTNEXTLINE(performance-unnecessary-value-param): implementations keep it
    virtual void checkAuthorized(std::function<void(bool)> done) const { done(isAuthorized()); }
};

}  // namespace tarnwick
