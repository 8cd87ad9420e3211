#pragma once
// The panel's selected tab, kept across closes and relaunches under
// "menuBarPanelTab". The store is reached through two functions so that this
// stays free of the defaults implementation. GUI thread only.

#include <functional>
#include <optional>
#include <string>

#include "MenuBar/PanelTabBadge.h"

namespace tarnwick {

inline constexpr const char* kPanelTabKey = "menuBarPanelTab";

class PanelTabSelection {
public:
    using Load = std::function<std::optional<std::string>()>;
    using Store = std::function<void(const std::string&)>;
    // Reads the stored tab once; a missing or unknown value is the agents tab.
    PanelTabSelection(const Load& load, Store store);

    PanelTab tab() const { return tab_; }

    struct Change {
        bool changed = false;
        bool animated = false;  // ease out over 0.16 s
    };
    // A change closes any open approval card (through the callback given) and
    // is stored at once; only a pointer choice with motion allowed animates.
    Change select(PanelTab tab, bool fromKeyboard, bool reduceMotion, const std::function<void()>& closeApproval = {});

    static constexpr double kAnimationSeconds = 0.16;

private:
    PanelTab tab_ = PanelTab::agents;
    Store store_;
};

}  // namespace tarnwick
