// The panel's pure rules: tab texts, the badge of each tab and how a badge
// shows, the padlock's spoken labels.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "MenuBar/PanelChromePresenter.h"
#include "MenuBar/PanelControlModels.h"
#include "MenuBar/PanelFormat.h"
#include "MenuBar/PanelLayout.h"
#include "MenuBar/PanelTabBadge.h"
#include "MenuBar/PanelTabSelection.h"
#include "MenuBar/StatusIconState.h"
#include "MenuBar/StatusProviders.h"

namespace tarnwick {
namespace {

UsageWindow window(const std::string& tool, double percent) {
    return UsageWindow::make("id-" + tool, tool, "fiveHour", 300, percent, std::nullopt, Date{}, std::nullopt,
                             std::nullopt);
}

// As decoded from a peer: the percentage kept as received.
UsageWindow received(const std::string& tool, double percent) {
    UsageWindow w = window(tool, 0);
    w.usedPercent = percent;
    return w;
}

TEST(PanelTab, RawValuesRoundTripAndParseExactly) {
    for (PanelTab tab : kPanelTabs) EXPECT_EQ(panelTabFromRawValue(panelTabRawValue(tab)), tab);
    for (const char* bad : {"Mac", "Agents", "AWAKE", "", "iphone ", "phone"})
        EXPECT_EQ(panelTabFromRawValue(bad), std::nullopt) << bad;
}

TEST(PanelTab, TitlesAndSpokenLabels) {
    EXPECT_EQ(panelTabTitle(PanelTab::iphone), "iPhone");
    EXPECT_EQ(panelTabAccessibilityLabel(PanelTab::mac, std::nullopt), "Mac");
    EXPECT_EQ(panelTabAccessibilityLabel(PanelTab::mac, PanelTabBadges::mac(ThermalLevel::critical)),
              "Mac, This Mac is very hot");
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
        // What the usage section shows as "–" is over no threshold here either.
        {"impossible usage", 2, 0, {received("Claude", 5000)}, 90, PanelTabBadge{"2", false, "2 active"}},
        {"impossible beside a hot one",
         0,
         0,
         {received("A", std::numeric_limits<double>::infinity()), received("B", 1e300), received("C", 1000)},
         90,
         PanelTabBadge{std::nullopt, true, "C at 100%"}},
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

TEST(PanelTabSelection, StoredTabIsReadOnceAndBadValuesGiveAgents) {
    struct Case {
        std::optional<std::string> stored;
        PanelTab tab;
    } cases[] = {{std::nullopt, PanelTab::agents}, {"mac", PanelTab::mac}, {"iphone", PanelTab::iphone},
                 {"Mac", PanelTab::agents},        {"", PanelTab::agents}, {"awake\n", PanelTab::agents}};
    for (const auto& c : cases)
        EXPECT_EQ(PanelTabSelection([&] { return c.stored; }, {}).tab(), c.tab) << c.stored.value_or("<none>");
}

TEST(PanelTabSelection, SelectStoresClosesTheCardAndAnimatesOnlyPointerChoices) {
    std::vector<std::string> stored;
    int closed = 0;
    PanelTabSelection sel([] { return std::optional<std::string>("awake"); },
                          [&](const std::string& v) { stored.push_back(v); });
    auto close = [&] { ++closed; };

    auto same = sel.select(PanelTab::awake, false, false, close);
    EXPECT_FALSE(same.changed);
    EXPECT_EQ(closed, 0);  // the open approval card stays open
    EXPECT_TRUE(stored.empty());

    EXPECT_TRUE(sel.select(PanelTab::mac, false, false, close).animated);
    EXPECT_FALSE(sel.select(PanelTab::iphone, true, false, close).animated);
    EXPECT_FALSE(sel.select(PanelTab::agents, false, true, close).animated);
    EXPECT_EQ(sel.tab(), PanelTab::agents);
    EXPECT_EQ(closed, 3);
    EXPECT_EQ(stored, (std::vector<std::string>{"mac", "iphone", "agents"}));
}

TEST(PanelLayout, RefitKeepsTheEdgeNextToTheTray) {
    const PanelLayout::Rect window{100, 30, 372, 300};  // content 262
    EXPECT_EQ(PanelLayout::refit(window, 262.4, false), std::nullopt) << "0.5 px or less: unchanged";
    EXPECT_EQ(PanelLayout::refit(window, 261.5, true), std::nullopt);
    EXPECT_EQ(PanelLayout::refit(window, 362, false), (PanelLayout::Rect{100, 30, 372, 400}));
    // Opening upwards from a bottom tray the bottom edge stays.
    EXPECT_EQ(PanelLayout::refit(window, 162, true), (PanelLayout::Rect{100, 130, 372, 200}));
}

TEST(PanelLayout, ScrollAreaHeightRule) {
    struct Case {
        double maxHeight, chrome, sections, expected;
    } cases[] = {
        {600, 200, 100, 100},                          // short content: exactly its height
        {600, 200, 500, 388},                          // tall content: the room left
        {211, 200, 500, 0},                            // max below chrome + 12: nothing, never negative
        {212, 200, 500, 0},   {1e300, 200, 700, 700},  // no bound set yet
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(PanelLayout::scrollAreaHeight(c.maxHeight, c.chrome, c.sections), c.expected)
            << c.maxHeight << " " << c.chrome << " " << c.sections;
}

TEST(PanelLayout, PlacementUnderATopTray) {
    using PanelLayout::Rect;
    const Rect visible{0, 30, 1920, 1050};  // a 30 px top bar
    const Rect icon{1500, 4, 22, 22};
    auto p = PanelLayout::place(icon, visible, 400);
    EXPECT_FALSE(p.opensUpward);
    // The content's top edge 5 px below the bar, which is lower than the icon.
    EXPECT_DOUBLE_EQ(p.window.y + PanelLayout::kMarginTop, 35);
    EXPECT_DOUBLE_EQ(p.maxHeight, 1080 - 35 - 12);
    EXPECT_DOUBLE_EQ(p.window.height, 400 + 2 + 36);
    EXPECT_DOUBLE_EQ(p.window.width, 320 + 52);
    // Content right edge 24 px right of the icon's centre.
    EXPECT_DOUBLE_EQ(p.window.x + 26 + 320, icon.midX() + 24);
    EXPECT_DOUBLE_EQ(p.anchorX, icon.midX() - p.window.x);
}

TEST(PanelLayout, PlacementKeepsInsideTheScreenAndOpensUpFromABottomTray) {
    using PanelLayout::Rect;
    const Rect visible{0, 0, 1280, 760};  // a 40 px bottom panel
    auto right = PanelLayout::place(Rect{1270, 770, 20, 20}, visible, 300);
    EXPECT_TRUE(right.opensUpward);
    EXPECT_DOUBLE_EQ(right.window.x + 26 + 320, 1280 - 8);
    EXPECT_DOUBLE_EQ(right.window.y + 2 + 300, 760 - 5);  // content bottom 5 px above the panel
    EXPECT_DOUBLE_EQ(right.maxHeight, 755 - 12);
    auto left = PanelLayout::place(Rect{2, 770, 20, 20}, visible, 300);
    EXPECT_DOUBLE_EQ(left.window.x + 26, 8);
    // A screen narrower than the panel: the right-hand limit wins.
    auto narrow = PanelLayout::place(Rect{100, 0, 10, 10}, Rect{0, 0, 300, 600}, 200);
    EXPECT_DOUBLE_EQ(narrow.window.x + 26 + 320, 300 - 8);
}

TEST(PanelLayout, RoomNeverBelowTheMinimumAndContentHeightBounds) {
    using PanelLayout::Rect;
    EXPECT_DOUBLE_EQ(PanelLayout::maxHeight(Rect{10, 0, 20, 20}, Rect{0, 0, 800, 200}), 240);
    EXPECT_DOUBLE_EQ(PanelLayout::contentHeight(50, 300, 600), 120);
    EXPECT_DOUBLE_EQ(PanelLayout::contentHeight(0, 300, 600), 300);
    EXPECT_DOUBLE_EQ(PanelLayout::contentHeight(-3, 0, 600), 120);
    EXPECT_DOUBLE_EQ(PanelLayout::contentHeight(900, 300, 600), 600);
}

AgentStatus agent(const std::string& id, AgentStatus::State state, std::optional<Uuid> held = std::nullopt) {
    AgentStatus a;
    a.id = id;
    a.name = "Claude Code";
    a.project = "proj";
    a.state = state;
    if (held) a.approval = AgentApproval{AgentApproval::Kind::command, "make", "/p", 0, 0, *held};
    return a;
}

TEST(StubAgentStatusProvider, NotifiesOnlyOnARealChangeAndCounts) {
    StubAgentStatusProvider p;
    int told = 0;
    const int token = p.observe([&] { ++told; });
    using S = AgentStatus::State;
    const std::vector<AgentStatus> rows{agent("a", S::running), agent("b", S::needsApproval, Uuid::random()),
                                        agent("c", S::done), agent("d", S::needsApproval, Uuid::random())};
    p.setAgents(rows);
    p.setAgents(rows);
    EXPECT_EQ(told, 1);
    EXPECT_EQ(p.activeCount(), 3);
    EXPECT_EQ(p.runningCount(), 1);
    EXPECT_EQ(p.approvalCount(), 2);
    p.setUsageWindows({window("Codex", 50)});
    p.setUsageWindows({window("Codex", 50)});
    EXPECT_EQ(told, 2);
    p.unobserve(token);
    p.setAgents({});
    EXPECT_EQ(told, 2);
}

TEST(StubAgentStatusProvider, ApproveAndDenyActOnlyOnTheHeldRequest) {
    const Date now = Date{} + std::chrono::hours(5);
    StubAgentStatusProvider p([&] { return now; });
    const Uuid held = Uuid::random();
    using S = AgentStatus::State;
    p.setAgents({agent("x", S::needsApproval, held), agent("y", S::needsApproval, held)});
    int told = 0;
    p.observe([&] { ++told; });

    p.approve("x", Uuid::random());  // a stale card: nothing
    p.approve("nobody", held);
    EXPECT_EQ(told, 0);

    p.approve("x", held);
    auto rows = p.agents();
    EXPECT_EQ(rows[0].state, S::running);
    EXPECT_FALSE(rows[0].approval);
    EXPECT_EQ(rows[0].detail, "Running the approved command");
    p.approve("x", held);  // already decided
    EXPECT_EQ(told, 1);

    p.deny("y", held);
    rows = p.agents();
    EXPECT_EQ(rows[1].state, S::done);
    EXPECT_EQ(rows[1].endedAt, now);
    EXPECT_EQ(rows[1].detail, "Stopped: request denied");
    EXPECT_EQ(told, 2);
}

TEST(ChangeObservers, AnObserverMayRemoveItselfOrAnotherWhileTold) {
    StubAgentStatusProvider provider;
    int first = 0, second = 0, third = 0;
    int secondToken = 0, firstToken = 0;
    firstToken = provider.observe([&] {
        ++first;
        provider.unobserve(firstToken);
        provider.unobserve(secondToken);
    });
    secondToken = provider.observe([&] { ++second; });
    provider.observe([&] { ++third; });
    AgentStatus row;
    row.id = "claudeCode:1";
    provider.setAgents({row});
    row.project = "other";
    provider.setAgents({row});
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(third, 2);
}

TEST(CompanionStatusTypes, RawTextsAndEquality) {
    EXPECT_EQ(walkAwayDistanceFromRaw("desk"), WalkAwayDistance::near);
    EXPECT_EQ(walkAwayDistanceFromRaw("room"), WalkAwayDistance::medium);
    for (const char* bad : {"Desk", "medium", "", "far "}) EXPECT_EQ(walkAwayDistanceFromRaw(bad), std::nullopt) << bad;
    for (WalkAwayDistance d : allWalkAwayDistances) EXPECT_EQ(walkAwayDistanceFromRaw(rawValue(d)), d);

    using P = WalkAwayCalibrationPhase;
    EXPECT_NE((P{P::Finished{-70, -65}}), (P{P::Finished{-70, -64}}));
    EXPECT_NE((P{P::Failed{"Too far"}}), (P{P::Failed{"too far"}}));
    EXPECT_EQ(P{}, (P{P::Idle{}}));

    CompanionStatus connectedButUnpaired;
    connectedButUnpaired.connection = CompanionConnection::connected(CompanionConnection::Transport::bluetooth);
    EXPECT_FALSE(connectedButUnpaired.isPaired());
}

TEST(StubCompanionStatusProvider, PairingOffersUnpairAndChangeNotices) {
    const Date start = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 50);
    Date now = start;
    StubCompanionStatusProvider demo(true, [&] { return now; });
    int notices = 0;
    demo.observe([&] { ++notices; });

    demo.setWalkAwayDelay(10);  // already 10
    demo.setLockWhenWalkingAway(true);
    EXPECT_EQ(notices, 0);
    demo.setWalkAwayDistance(WalkAwayDistance::far);
    EXPECT_EQ(notices, 1);

    demo.beginPairing();
    const CompanionStatus first = demo.companionStatus();
    ASSERT_TRUE(first.pairingCode && first.pairingPayload && first.pairingExpiresAt);
    ASSERT_EQ(first.pairingCode->size(), 7u);
    for (std::size_t i = 0; i < 7; ++i)
        EXPECT_TRUE(i == 3 ? (*first.pairingCode)[i] == ' ' : std::isdigit((*first.pairingCode)[i]))
            << *first.pairingCode;
    EXPECT_EQ(*first.pairingExpiresAt, start + std::chrono::seconds(300));
    now += std::chrono::seconds(5);
    demo.beginPairing();
    EXPECT_NE(demo.companionStatus().pairingPayload, first.pairingPayload);
    EXPECT_EQ(*demo.companionStatus().pairingExpiresAt, now + std::chrono::seconds(300));

    demo.unpair();
    const CompanionStatus after = demo.companionStatus();
    EXPECT_FALSE(demo.isPaired());
    EXPECT_FALSE(after.lockWhenWalkingAway || after.unlockWithFaceID);
    EXPECT_EQ(after.connection, CompanionConnection::disconnected());
    EXPECT_EQ(after.proximity, CompanionProximity::unknown);
    EXPECT_TRUE(after.walkAwayActivity.is(WalkAwayActivity::Plain::watching));
    EXPECT_EQ(after.walkAwaySignal, -58);
    EXPECT_EQ(after.walkAwayDistance, WalkAwayDistance::far);
    EXPECT_TRUE(after.pairingCode.has_value());

    demo.cancelPairing();
    EXPECT_FALSE(demo.companionStatus().pairingPayload || demo.companionStatus().pairingCode ||
                 demo.companionStatus().pairingExpiresAt);
}

TEST(LockButtonModel, PasscodeDecidesTheButtonAndTheShortcutItsKeyCap) {
    using A = LockButtonModel::Action;
    EXPECT_EQ(lockButtonModel(true, "⌘L"), (LockButtonModel{A::lockNow, "Lock Now", "⌘L", "Lock Now", "Shortcut ⌘L"}));
    EXPECT_EQ(lockButtonModel(true, ""), (LockButtonModel{A::lockNow, "Lock Now", "", "Lock Now", ""}));
    // No key cap even with a shortcut: there is nothing to lock with yet.
    EXPECT_EQ(lockButtonModel(false, "⌘L"),
              (LockButtonModel{A::setUpPasscode, "Set Up a Passcode…", "", "Set Up a Passcode…",
                               "Tarnwick needs a passcode before it can lock this Mac"}));
}

TEST(PanelFormat, ShortIntervalAndAgo) {
    struct Case {
        double seconds;
        const char* text;
    } cases[] = {{30, "now"},      {59, "now"},      {60, "1 min"},   {125, "2 min"},
                 {3540, "59 min"}, {3599, "59 min"}, {3600, "1 h"},   {7200, "2 h"},
                 {10799, "2 h"},   {-5, "now"},      {-1e300, "now"}, {1e300, "277777777777 h"}};
    for (const auto& c : cases) EXPECT_EQ(PanelFormat::shortInterval(c.seconds), c.text) << c.seconds;

    const Date now = Date{} + std::chrono::hours(1000);
    EXPECT_EQ(PanelFormat::ago(now - std::chrono::seconds(30), now), "just now");
    EXPECT_EQ(PanelFormat::ago(now - std::chrono::seconds(125), now), "2 min ago");
    EXPECT_EQ(PanelFormat::ago(now - std::chrono::hours(3), now), "3 h ago");
    EXPECT_EQ(PanelFormat::ago(now + std::chrono::hours(3), now), "just now");  // a date in the future
}

TEST(PanelControls, SparklinePointsClampAndSpanTheBox) {
    EXPECT_TRUE(sparklinePoints({}, 100, 20).empty());
    EXPECT_TRUE(sparklinePoints({0.5}, 100, 20).empty());
    const auto pts = sparklinePoints({0, 1, 1.7, -0.3, std::nan("")}, 100, 20);
    ASSERT_EQ(pts.size(), 5u);
    EXPECT_EQ(pts.front(), (PanelPoint{0, 19}));   // 0: one above the bottom edge
    EXPECT_EQ(pts[1], (PanelPoint{25, 2}));        // 1: two below the top
    EXPECT_EQ(pts[2], (PanelPoint{50, 2}));        // above 1 at the top
    EXPECT_EQ(pts[3], (PanelPoint{75, 19}));       // below 0 at the bottom
    EXPECT_EQ(pts.back(), (PanelPoint{100, 19}));  // not a number counts as 0, last on the right edge
}

TEST(PanelControls, ButtonLookAndPressedScale) {
    using F = PanelButtonLook::Fill;
    struct Case {
        bool prominent, pressed, enabled, reduceMotion;
        PanelButtonLook look;
    } cases[] = {
        {true, false, true, false, {F::accent, 1.0, 1.0, 1.0, true}},
        {true, true, true, false, {F::accent, 0.85, 1.0, 0.96, true}},
        {true, true, true, true, {F::accent, 0.85, 1.0, 1.0, true}},    // reduced motion: no scaling
        {true, true, false, false, {F::accent, 1.0, 0.45, 1.0, true}},  // disabled: faded, never pressed
        {false, false, true, false, {F::fill2, 1.0, 1.0, 1.0, false}},
        {false, true, true, false, {F::fill3, 1.0, 1.0, 0.96, false}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(panelButtonLook(c.prominent, c.pressed, c.enabled, c.reduceMotion), c.look)
            << c.prominent << c.pressed << c.enabled << c.reduceMotion;
    EXPECT_EQ(pressedScale(true, true, false, 0.95), 0.95);
    EXPECT_EQ(pressedScale(true, true, true, 0.95), 1.0);
    EXPECT_EQ(panelSwitchText(true), "On");
    EXPECT_EQ(panelSwitchText(false), "Off");
}

TEST(PanelControls, DurationChipSaysWhatItDoes) {
    const auto off = durationChipModel("15m", "15 minutes", false);
    EXPECT_FALSE(off.showsCheckmark);
    EXPECT_FALSE(off.accentFill);
    EXPECT_FALSE(off.selected);
    EXPECT_EQ(off.accessibleName, "Keep awake, 15 minutes");
    EXPECT_EQ(off.accessibleValue, "Off");
    EXPECT_EQ(off.accessibleHint, "Starts keeping the Mac awake");
    const auto on = durationChipModel("15m", "15 minutes", true);
    EXPECT_TRUE(on.showsCheckmark && on.accentFill && on.selected);
    EXPECT_EQ(on.title, "15m");
    EXPECT_EQ(on.accessibleValue, "On");
    EXPECT_EQ(on.accessibleHint, "Stops keeping the Mac awake");
}

}  // namespace
}  // namespace tarnwick
