#include "MenuBar/Sections/SystemSections.h"

#include "MenuBar/Sections/KeepAwakeSectionView.h"
#include "MenuBar/Sections/PhoneSectionView.h"
#include "MenuBar/Sections/SoundSectionView.h"

namespace tarnwick {

void addSystemSections(PanelSections& sections, const SystemSectionServices& services) {
    KeepAwakeController& keepAwake = services.keepAwake;
    SleepHelperClient& helper = services.sleepHelper;
    SystemAudio& audio = services.audio;
    DisplayDimmer& dimmer = services.dimmer;
    sections.add(PanelTab::awake, [&keepAwake, &helper](const PanelSectionContext&, QWidget* parent) -> QWidget* {
        return new KeepAwakeSectionView(keepAwake, helper, parent);
    });
    sections.add(PanelTab::mac, [&audio](const PanelSectionContext&, QWidget* parent) -> QWidget* {
        return new SoundSectionView(audio, parent);
    });
    sections.add(PanelTab::mac, [&dimmer](const PanelSectionContext&, QWidget* parent) -> QWidget* {
        return new DisplaySectionView(dimmer, parent);
    });
    sections.add(PanelTab::iphone, [](const PanelSectionContext& context, QWidget* parent) -> QWidget* {
        const PanelActions& actions = context.actions;
        return new PhoneSectionView(
            context.companion,
            [&actions] {
                if (actions.openPairing) actions.openPairing();
            },
            parent);
    });
    sections.add(PanelTab::iphone, [](const PanelSectionContext& context, QWidget* parent) -> QWidget* {
        const PanelActions& actions = context.actions;
        return new PhoneExtrasSectionView(
            context.companion,
            [&actions] {
                if (actions.openPhoneSettings) actions.openPhoneSettings();
            },
            parent);
    });
}

}  // namespace tarnwick
