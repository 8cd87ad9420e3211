#include "MenuBar/Sections/SectionRegistration.h"

#include "MenuBar/Sections/AgentsSectionView.h"
#include "MenuBar/Sections/MetricsSectionView.h"
#include "MenuBar/Sections/UsageSectionView.h"

namespace tarnwick {

void addAgentsAndMetricsSections(PanelSections& sections, std::function<std::optional<int>()> usageThreshold) {
    sections.add(PanelTab::agents, [](const PanelSectionContext& c, QWidget* parent) -> QWidget* {
        return new AgentsSectionView(c.agents, c.companion, c.state.expandedApproval, {}, parent);
    });
    sections.add(PanelTab::agents,
                 [threshold = std::move(usageThreshold)](const PanelSectionContext& c, QWidget* parent) -> QWidget* {
                     return new UsageSectionView(c.agents, threshold, {}, parent);
                 });
    sections.add(PanelTab::mac, [](const PanelSectionContext& c, QWidget* parent) -> QWidget* {
        return new MetricsSectionView(c.metrics, parent);
    });
}

}  // namespace tarnwick
