#pragma once
// Desktop notifications kept in a list (tests, and a session without a
// notification service, where it reports itself not authorized and refuses).

#include <vector>

#include "DesktopNotifier.h"

namespace tarnwick {

class MemoryDesktopNotifier final : public DesktopNotifier {
public:
    std::vector<DesktopNotification> posted;
    // When set, every post is refused with this text.
    std::optional<std::string> refusal;
    bool authorized = true;

    void post(const DesktopNotification& notification, Completion completion) override {
        if (!refusal) posted.push_back(notification);
        if (completion) completion(refusal);
    }
    bool isAuthorized() const override { return authorized; }
};

}  // namespace tarnwick
