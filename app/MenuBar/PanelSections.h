#pragma once
// Where the tab sections plug into the panel. The composition root registers,
// per tab and in order, a factory for each section widget; the panel makes a
// tab's sections when that tab is shown and destroys them when another tab
// replaces it (so a section starts fresh, e.g. with its pickers closed). A
// tab without sections shows nothing. A section that hides itself takes no
// room and stays hidden until it shows itself again. GUI thread only.

#include <QWidget>
#include <functional>
#include <map>
#include <vector>

#include "MenuBar/PanelState.h"
#include "MenuBar/PanelTabBadge.h"
#include "MenuBar/StatusProviders.h"

namespace tarnwick {

class MetricsSampler;

// What every section may read and call; the references live as long as the
// panel. The actions close the panel before they act.
struct PanelSectionContext {
    PanelState& state;
    AgentStatusProviding& agents;
    CompanionStatusProviding& companion;
    MetricsSampler& metrics;
    const PanelActions& actions;
};

class PanelSections {
public:
    // Makes one section widget, parented to `parent` (Qt owns it).
    using Factory = std::function<QWidget*(const PanelSectionContext&, QWidget* parent)>;

    void add(PanelTab tab, Factory factory) { factories_[tab].push_back(std::move(factory)); }
    bool empty(PanelTab tab) const {
        auto it = factories_.find(tab);
        return it == factories_.end() || it->second.empty();
    }
    // The tab's sections in the order they were added; a factory that makes
    // nothing is skipped.
    std::vector<QWidget*> make(PanelTab tab, const PanelSectionContext& context, QWidget* parent) const {
        std::vector<QWidget*> out;
        auto it = factories_.find(tab);
        if (it == factories_.end()) return out;
        for (const auto& f : it->second)
            if (QWidget* w = f ? f(context, parent) : nullptr) out.push_back(w);
        return out;
    }

private:
    std::map<PanelTab, std::vector<Factory>> factories_;
};

}  // namespace tarnwick
