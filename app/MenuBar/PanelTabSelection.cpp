#include "MenuBar/PanelTabSelection.h"

namespace tarnwick {

PanelTabSelection::PanelTabSelection(const Load& load, Store store) : store_(std::move(store)) {
    if (load)
        if (auto text = load())
            if (auto tab = panelTabFromRawValue(*text)) tab_ = *tab;
}

PanelTabSelection::Change PanelTabSelection::select(PanelTab tab, bool fromKeyboard, bool reduceMotion,
                                                    const std::function<void()>& closeApproval) {
    if (tab == tab_) return {};
    if (closeApproval) closeApproval();
    tab_ = tab;
    if (store_) store_(panelTabRawValue(tab));
    return {true, !fromKeyboard && !reduceMotion};
}

}  // namespace tarnwick
