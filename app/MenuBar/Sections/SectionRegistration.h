#pragma once
// Plugs the agents tab's sections (agents, then usage) and the mac tab's
// metrics section into the panel. The mac tab opens with the metrics, so
// this runs before anything else adds to that tab. GUI thread only.

#include <functional>
#include <optional>

#include "MenuBar/PanelSections.h"

namespace tarnwick {

// `usageThreshold` gives the usage alert threshold while usage alerts are
// on; it is read on every redraw and must stay callable while the panel lives.
void addAgentsAndMetricsSections(PanelSections& sections, std::function<std::optional<int>()> usageThreshold);

}  // namespace tarnwick
