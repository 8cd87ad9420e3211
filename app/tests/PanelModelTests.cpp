// The panel's pure rules: tab texts, the badge of each tab and how a badge
// shows, the padlock's spoken labels.

#include <gtest/gtest.h>

#include "MenuBar/PanelTabBadge.h"
#include "MenuBar/StatusIconState.h"

namespace tarnwick {
namespace {

UsageWindow window(const std::string& tool, double percent) {
    return UsageWindow::make("id-" + tool, tool, "fiveHour", 300, percent, std::nullopt, Date{}, std::nullopt,
                             std::nullopt);
}

TEST(PanelTab, RawValuesRoundTripAndParseExactly) {
    for (PanelTab tab : kPanelTabs) EXPECT_EQ(panelTabFromRawValue(panelTabRawValue(tab)), tab);
    for (const char* bad : {"Mac", "Agents", "AWAKE", "", "iphone ", "phone"})
        EXPECT_EQ(panelTabFromRawValue(bad), std::nullopt) << bad;
}

TEST(PanelTabBadge, DisplayTextRule) {
    struct Case {
        std::optional<std::string> text;
        bool attention;
        std::string shown;
    } cases[] = {
        {std::nullopt, false, ""},
        {std::nullopt, true, "!"},
        {"", true, "!"},
        {"", false, ""},
        {"3", true, "3"},
        {"9", false, "9"},
        {"10", false, "9+"},
        {"12", true, "9+"},
        {"+12", false, "9+"},
        {"-4", false, "-4"},
        {"On", false, "On"},
        {"On", true, "!"},
        {"Very hot", true, "!"},
        {"1e3", false, "1e3"},
        {"99999999999999999999", false, "99999999999999999999"},
        {"99999999999999999999", true, "!"},  // beyond 64 bits: a word, not a count
        {"+", false, "+"},
    };
    for (const auto& c : cases)
        EXPECT_EQ((PanelTabBadge{c.text, c.attention, "x"}.displayText()), c.shown) << c.text.value_or("<none>");
}

TEST(PanelTabBadge, EqualityComparesAllFields) {
    EXPECT_NE((PanelTabBadge{"3", true, "s"}), (PanelTabBadge{"3", false, "s"}));
    EXPECT_EQ((PanelTabBadge{std::nullopt, true, "s"}), (PanelTabBadge{std::nullopt, true, "s"}));
    EXPECT_NE((PanelTabBadge{std::nullopt, true, "s"}), (PanelTabBadge{"", true, "s"}));
}

TEST(PanelTabBadges, AgentsRule) {
    struct Case {
        const char* name;
        int active, approvals;
        std::vector<UsageWindow> windows;
        std::optional<int> threshold;
        std::optional<PanelTabBadge> badge;
    } cases[] = {
        {"nothing", 0, 0, {}, 90, std::nullopt},
        {"approvals win", 5, 3, {}, 90, PanelTabBadge{"3", true, "5 active, 3 need approval"}},
        {"one approval", 1, 1, {}, std::nullopt, PanelTabBadge{"1", true, "1 active, 1 needs approval"}},
        {"working only", 2, 0, {}, 90, PanelTabBadge{"2", false, "2 active"}},
        {"working and hot", 2, 0, {window("Claude", 95)}, 90, PanelTabBadge{"2", true, "2 active, Claude at 95%"}},
        {"hot only", 0, 0, {window("Codex", 90)}, 90, PanelTabBadge{std::nullopt, true, "Codex at 90%"}},
        {"just under", 0, 0, {window("Codex", 89.6)}, 90, std::nullopt},
        {"no threshold", 2, 0, {window("Claude", 100)}, std::nullopt, PanelTabBadge{"2", false, "2 active"}},
        {"hot in order",
         0,
         0,
         {window("A", 95), window("B", 10), window("C", 91)},
         90,
         PanelTabBadge{std::nullopt, true, "A at 95%, C at 91%"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PanelTabBadges::agents(c.active, c.approvals, c.windows, c.threshold), c.badge) << c.name;
}

TEST(PanelTabBadges, AgentsCountsShowCapped) {
    EXPECT_EQ(PanelTabBadges::agents(12, 12, {}, std::nullopt)->displayText(), "9+");
    EXPECT_EQ(PanelTabBadges::agents(10, 10, {}, std::nullopt)->displayText(), "9+");
    EXPECT_EQ(PanelTabBadges::agents(9, 9, {}, std::nullopt)->displayText(), "9");
    EXPECT_EQ(PanelTabBadges::agents(0, 0, {window("Codex", 99)}, 90)->displayText(), "!");
}

TEST(PanelTabBadges, AwakeRule) {
    using I = AwakeBadgeInput;
    EXPECT_EQ(PanelTabBadges::awake(I{false, true, true, true}), std::nullopt);
    EXPECT_EQ(PanelTabBadges::awake(I{true, false, false, false}),
              (PanelTabBadge{"On", false, "Keeping the Mac awake"}));
    EXPECT_EQ(PanelTabBadges::awake(I{true, false, true, false}),
              (PanelTabBadge{"On", false, "Keeping the Mac awake"}));
    EXPECT_EQ(PanelTabBadges::awake(I{true, false, false, true}),
              (PanelTabBadge{"On", false, "Keeping the Mac awake"}));
    EXPECT_EQ(PanelTabBadges::awake(I{true, false, true, true}),
              (PanelTabBadge{"On", true, "Keeping awake with sleep fully off"}));
    for (bool lid : {false, true})
        EXPECT_EQ(PanelTabBadges::awake(I{true, true, lid, true}),
                  (PanelTabBadge{"On", true, "Agents finished, the Mac will sleep soon"}));
    EXPECT_EQ(PanelTabBadges::awake(I{true, false, false, false})->displayText(), "On");
    EXPECT_EQ(PanelTabBadges::awake(I{true, false, true, true})->displayText(), "!");
}

TEST(PanelTabBadges, MacRule) {
    EXPECT_EQ(PanelTabBadges::mac(ThermalLevel::nominal), std::nullopt);
    EXPECT_EQ(PanelTabBadges::mac(ThermalLevel::fair), std::nullopt);
    EXPECT_EQ(PanelTabBadges::mac(ThermalLevel::serious), (PanelTabBadge{"Hot", true, "This Mac is hot"}));
    EXPECT_EQ(PanelTabBadges::mac(ThermalLevel::critical), (PanelTabBadge{"Very hot", true, "This Mac is very hot"}));
    EXPECT_EQ(PanelTabBadges::mac(ThermalLevel::serious)->displayText(), "!");
}

TEST(PanelTabBadges, PhoneRule) {
    using I = PhoneBadgeInput;
    const PanelTabBadge paused{std::nullopt, true, "Walk-away lock paused, Bluetooth unavailable"};
    const PanelTabBadge away{"Away", true, "iPhone away, locking soon"};
    EXPECT_EQ(PanelTabBadges::iphone(I{false, true, true, true}), std::nullopt);
    EXPECT_EQ(PanelTabBadges::iphone(I{true, false, true, true}), std::nullopt);
    EXPECT_EQ(PanelTabBadges::iphone(I{true, true, true, true}), paused);
    EXPECT_EQ(PanelTabBadges::iphone(I{true, true, false, true}), away);
    EXPECT_EQ(PanelTabBadges::iphone(I{true, true, false, false}), std::nullopt);
    EXPECT_EQ(paused.displayText(), "!");
}

TEST(StatusIconState, LabelsAndChoice) {
    EXPECT_EQ(StatusIconState::locked().accessibilityLabel(), "Tarnwick: Locked");
    EXPECT_EQ(StatusIconState::unlocked().accessibilityLabel(), "Tarnwick: Unlocked");
    EXPECT_EQ(StatusIconState::agentsRunning(1).accessibilityLabel(), "Tarnwick: Unlocked, 1 agent active");
    EXPECT_EQ(StatusIconState::agentsRunning(3).accessibilityLabel(), "Tarnwick: Unlocked, 3 agents active");
    EXPECT_EQ(statusIconLabel(StatusIconState::locked(), AwakeBadge::keepingAwake),
              "Tarnwick: Locked, keeping the Mac awake");
    EXPECT_EQ(statusIconLabel(StatusIconState::unlocked(), AwakeBadge::sleepDisabled),
              "Tarnwick: Unlocked, sleep is turned off for the whole Mac");
    EXPECT_EQ(statusIconLabel(StatusIconState::unlocked(), AwakeBadge::none), "Tarnwick: Unlocked");
    EXPECT_EQ(StatusIconState::choose(true, 4), StatusIconState::locked());
    EXPECT_EQ(StatusIconState::choose(false, 4), StatusIconState::agentsRunning(4));
    EXPECT_EQ(StatusIconState::choose(false, 0), StatusIconState::unlocked());
}

}  // namespace
}  // namespace tarnwick
