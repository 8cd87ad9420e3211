// The texts, option lists and enabled state of the settings window's iPhone,
// Agents and Alerts pages and of the phone-controls block.

#include <gtest/gtest.h>
#include <unicode/calendar.h>
#include <unicode/timezone.h>

#include <cctype>
#include <memory>

#include "Companion/PairingPresenter.h"
#include "MenuBar/Sections/PhonePresenter.h"
#include "Settings/Panes/AgentsPanePresenter.h"
#include "Settings/Panes/AlertsPanePresenter.h"
#include "Settings/Panes/IPhonePanePresenter.h"
#include "Settings/Panes/PhoneControlsPresenter.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<icu::Calendar> utcCalendar() {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Calendar> c(icu::Calendar::createInstance(icu::TimeZone::getGMT()->clone(), status));
    return c;
}

// ---------------------------------------------------------------- Alerts

namespace A = AlertsPanePresenter;

const A::AlertRow& rowOf(const A::View& v, AlertKind kind) {
    for (const auto& r : v.rows)
        if (r.kind == kind) return r;
    throw std::logic_error("no row");
}

TEST(AlertsPanePresenter, TheDefaultsReadAsStored) {
    const auto v = A::present(AlertPreferences{}, false);
    ASSERT_EQ(v.rows.size(), 8u);
    EXPECT_EQ(rowOf(v, AlertKind::cpu).secondary, "Above 90% for 5 minutes.");
    EXPECT_EQ(rowOf(v, AlertKind::thermal).secondary, "macOS reports its thermal state as Hot or Very hot.");
    EXPECT_EQ(rowOf(v, AlertKind::memory).secondary, std::nullopt);
    EXPECT_EQ(rowOf(v, AlertKind::disk).secondary, "Below 10 GB on the startup disk.");
    EXPECT_EQ(rowOf(v, AlertKind::lowBattery).secondary, "At 20% or less, on battery.");
    EXPECT_EQ(rowOf(v, AlertKind::usageLimit).secondary,
              "Claude Code or Codex reaches 90% of a 5-hour or weekly limit. Once per window.");
    EXPECT_FALSE(rowOf(v, AlertKind::lowBattery).on);
    EXPECT_TRUE(rowOf(v, AlertKind::lowBattery).pickers.empty());
    EXPECT_FALSE(rowOf(v, AlertKind::onBattery).on);
    EXPECT_EQ(v.showOnMacSubtitle, "Only while the Mac is unlocked.");
    EXPECT_EQ(A::present(AlertPreferences{}, true).showOnMacSubtitle,
              "Notifications for Tarnwick are off in System Settings.");
}

TEST(AlertsPanePresenter, EveryPickerOffersExactlyItsOptions) {
    AlertPreferences p;
    p.enabled.insert(kAllAlertKinds.begin(), kAllAlertKinds.end());
    const auto v = A::present(p, false);
    struct Case {
        AlertKind kind;
        std::vector<std::pair<std::string, std::vector<std::string>>> pickers;
    };
    const std::vector<Case> cases{
        {AlertKind::cpu,
         {{"Above", {"70%", "80%", "90%", "95%"}},
          {"For", {"1 minute", "2 minutes", "5 minutes", "10 minutes", "15 minutes", "30 minutes"}}}},
        {AlertKind::thermal, {{"When it is", {"Hot", "Very hot"}}}},
        {AlertKind::memory, {{"When it is", {"Elevated", "High"}}}},
        {AlertKind::disk, {{"Below", {"5 GB", "10 GB", "20 GB", "50 GB", "100 GB"}}}},
        {AlertKind::lowBattery, {{"At", {"10%", "15%", "20%", "30%", "50%"}}}},
        {AlertKind::onBattery, {}},
        {AlertKind::agentStuck, {}},
        {AlertKind::usageLimit, {{"At", {"75%", "80%", "90%", "95%", "100%"}}}},
    };
    for (const auto& c : cases) {
        const auto& r = rowOf(v, c.kind);
        ASSERT_EQ(r.pickers.size(), c.pickers.size()) << r.title;
        for (std::size_t i = 0; i < c.pickers.size(); ++i) {
            EXPECT_EQ(r.pickers[i].title, c.pickers[i].first) << r.title;
            EXPECT_EQ(r.pickers[i].options, c.pickers[i].second) << r.title;
            EXPECT_TRUE(r.pickers[i].selected.has_value()) << r.title;
        }
    }
    EXPECT_EQ(v.cooldown.title, "At most one alert of a kind every");
    EXPECT_EQ(v.cooldown.options, (std::vector<std::string>{"15 minutes", "30 minutes", "60 minutes", "120 minutes"}));
    EXPECT_EQ(v.cooldown.selected, 1u);
}

TEST(AlertsPanePresenter, ChoicesFollowInTheSecondaryLines) {
    AlertPreferences p;
    p = A::choose(p, A::Field::cpuMinutes, 0);
    p = A::choose(p, A::Field::cpuThreshold, 3);
    p = A::choose(p, A::Field::thermalTrigger, 1);
    p = A::choose(p, A::Field::usageThresholdPercent, 0);
    p = A::choose(p, A::Field::cooldownMinutes, 9);  // past the end: nothing
    EXPECT_EQ(p.cpuMinutes, 1);
    EXPECT_DOUBLE_EQ(p.cpuThreshold, 0.95);
    EXPECT_EQ(p.cooldownMinutes, 30);
    const auto v = A::present(p, false);
    EXPECT_EQ(rowOf(v, AlertKind::cpu).secondary, "Above 95% for 1 minute.");
    EXPECT_EQ(rowOf(v, AlertKind::thermal).secondary, "macOS reports its thermal state as Very hot.");
    EXPECT_EQ(rowOf(v, AlertKind::usageLimit).pickers[0].selected, 0u);
}

TEST(AlertsPanePresenter, SwitchingARowOffHidesItsPickersAndKeepsItsValues) {
    AlertPreferences p;
    p = A::choose(p, A::Field::diskFreeGB, 4);
    p = A::setEnabled(p, AlertKind::disk, false);
    EXPECT_FALSE(p.enabled.contains(AlertKind::disk));
    EXPECT_EQ(p.diskFreeGB, 100);
    EXPECT_TRUE(rowOf(A::present(p, false), AlertKind::disk).pickers.empty());
    p = A::setEnabled(p, AlertKind::disk, true);
    const auto view = A::present(p, false);
    const auto& disk = rowOf(view, AlertKind::disk);
    ASSERT_EQ(disk.pickers.size(), 1u);
    EXPECT_EQ(disk.pickers[0].selected, 4u);
}

TEST(AlertsPanePresenter, AStoredValueOutsideTheListIsShownAsStored) {
    AlertPreferences p;
    p.diskFreeGB = 7;
    const auto view = A::present(p, false);
    const auto& disk = rowOf(view, AlertKind::disk);
    EXPECT_EQ(disk.secondary, "Below 7 GB on the startup disk.");
    EXPECT_EQ(disk.pickers[0].selected, std::nullopt);
}

// A stored usage threshold outside what the engine uses reads as the one it
// alerts at, in the line and in the picker; other values as stored.
TEST(AlertsPanePresenter, TheUsageThresholdReadsAsTheOneInUse) {
    struct Case {
        std::int64_t stored;
        std::string shown;
        std::optional<std::size_t> picked;
    };
    const Case cases[] = {{130, "100", 4u}, {40, "50", std::nullopt}, {80, "80", 1u}, {85, "85", std::nullopt}};
    for (const Case& c : cases) {
        AlertPreferences p;
        p.usageThresholdPercent = c.stored;
        const auto view = A::present(p, false);
        const auto& usage = rowOf(view, AlertKind::usageLimit);
        EXPECT_EQ(usage.secondary,
                  "Claude Code or Codex reaches " + c.shown + "% of a 5-hour or weekly limit. Once per window.")
            << c.stored;
        ASSERT_EQ(usage.pickers.size(), 1u);
        EXPECT_EQ(usage.pickers[0].selected, c.picked) << c.stored;
    }
}

// ---------------------------------------------------------------- Agents

namespace G = AgentsPanePresenter;

TEST(AgentsPanePresenter, EachStatusHasItsRow) {
    using S = G::ConnectionStatus;
    using C = G::ToolControl;
    struct Case {
        S status;
        bool sandboxed, helper;
        std::string subtitle, control;
        C kind;
        bool enabled;
        double opacity;
    };
    const Case cases[] = {
        {S::notFound, false, true, "Not found on this Mac.", "Not installed", C::notInstalled, false, 0.7},
        {S::notFound, true, false, "Tarnwick needs access to its folder.", "Allow Access\u2026", C::allowAccess, true,
         0.7},
        {S::available, false, true, "Found on this Mac", "Connect", C::connect, true, 1.0},
        {S::available, false, false, "Found, but this build has no hook helper", "Connect", C::connect, false, 1.0},
        {S::connected, false, false, "Hooks installed", "Disconnect", C::disconnect, true, 1.0},
    };
    for (const auto& c : cases) {
        const auto r = G::toolRow(AgentTool::codex, c.status, c.sandboxed, c.helper);
        EXPECT_EQ(r.title, "Codex");
        EXPECT_EQ(r.subtitle, c.subtitle);
        EXPECT_EQ(r.controlText, c.control);
        EXPECT_EQ(r.control, c.kind);
        EXPECT_EQ(r.controlEnabled, c.enabled) << c.subtitle;
        EXPECT_DOUBLE_EQ(r.opacity, c.opacity);
    }
}

// Installed hooks whose program is gone fail on every agent event: the row
// says so, and its control connects again, when this build has a program.
TEST(AgentsPanePresenter, AHookProgramThatCannotRunAndTheStatesOfTheFilesReads) {
    using C = G::ToolControl;
    const G::ProgramProblem missing{"/old/build-run/tarnwick-hook", true};
    const G::ProgramProblem notRunnable{"/old/build-run/tarnwick-hook", false};
    auto r = G::toolRow(AgentTool::claudeCode, G::ConnectionStatus::connected, false, true, &missing);
    EXPECT_EQ(r.subtitle, "Hooks installed, but their program is missing: /old/build-run/tarnwick-hook");
    EXPECT_EQ(r.control, C::connect);
    EXPECT_EQ(r.controlText, "Connect");
    EXPECT_TRUE(r.controlEnabled);
    EXPECT_TRUE(r.offersDisconnect);
    r = G::toolRow(AgentTool::claudeCode, G::ConnectionStatus::connected, false, false, &notRunnable);
    EXPECT_EQ(r.subtitle, "Hooks installed, but their program can\u2019t be run: /old/build-run/tarnwick-hook");
    EXPECT_FALSE(r.controlEnabled) << "this build has no program to write instead";
    EXPECT_TRUE(r.offersDisconnect && r.disconnectEnabled) << "the failing hooks can still be taken out";
    EXPECT_FALSE(G::toolRow(AgentTool::claudeCode, G::ConnectionStatus::connected, false, true).offersDisconnect)
        << "a working connection's own control disconnects";
    // An earlier version's hooks lack the events hooked since: Connect
    // writes them, Disconnect stays at hand.
    r = G::toolRow(AgentTool::claudeCode, G::ConnectionStatus::connected, false, true, nullptr, true);
    EXPECT_EQ(r.subtitle, "Hooks installed, but by an earlier version");
    EXPECT_EQ(r.control, C::connect);
    EXPECT_TRUE(r.controlEnabled && r.offersDisconnect);

    auto calendar = utcCalendar();
    G::Inputs in;
    in.statuses[AgentTool::claudeCode] = G::ConnectionStatus::connected;
    in.statuses[AgentTool::codex] = G::ConnectionStatus::available;
    in.programProblems[AgentTool::claudeCode] = missing;
    auto v = G::present(in, Date{}, *calendar, icu::Locale::getUS());
    EXPECT_EQ(v.tools[0].control, C::connect);
    EXPECT_EQ(v.tools[1].subtitle, "Found on this Mac");
    // A change under way: nothing acts until its outcome is in.
    in.changing = true;
    v = G::present(in, Date{}, *calendar, icu::Locale::getUS());
    EXPECT_FALSE(v.tools[0].controlEnabled);
    EXPECT_FALSE(v.tools[0].disconnectEnabled);
    EXPECT_FALSE(v.tools[1].controlEnabled);
    // Before the first read of the files arrives, the rows claim nothing.
    in = {};
    in.statusesKnown = false;
    v = G::present(in, Date{}, *calendar, icu::Locale::getUS());
    for (const auto& t : v.tools) {
        EXPECT_EQ(t.subtitle, "");
        EXPECT_FALSE(t.controlEnabled);
        EXPECT_DOUBLE_EQ(t.opacity, 1.0);
    }
}

TEST(AgentsPanePresenter, PageTexts) {
    auto calendar = utcCalendar();
    G::Inputs in;
    in.statuses[AgentTool::claudeCode] = G::ConnectionStatus::connected;
    const Date now{};
    AgentStatus running, waiting, done;
    running.state = AgentStatus::State::running;
    waiting.state = AgentStatus::State::needsApproval;
    done.state = AgentStatus::State::done;
    in.agents = {running, done, waiting, running};
    in.usageThresholdPercent = 75;
    in.usageWindows = {UsageWindow::make("claudeCode", "Claude Code", "fiveHour", 300, 42, std::nullopt, now, {}, {})};
    auto v = G::present(in, now, *calendar, icu::Locale::getUS());
    EXPECT_EQ(v.tools[0].subtitle, "Hooks installed");
    EXPECT_EQ(v.tools[1].subtitle, "Not found on this Mac.");  // no status yet counts as not found
    EXPECT_EQ(v.toolsFooter, G::kExplanation);
    EXPECT_EQ(v.sessionsText, "3 running");
    ASSERT_EQ(v.usage.size(), 1u);
    EXPECT_EQ(v.usage[0].title, "Claude Code");
    EXPECT_EQ(v.usage[0].value, "42% used");
    EXPECT_EQ(v.usageAlertTitle, "Usage reaches 75% of a limit");

    in.agents = {done};
    in.connectError = std::string(G::kErrorPrefix) + "noAccess";
    v = G::present(in, now, *calendar, icu::Locale::getUS());
    EXPECT_EQ(v.sessionsText, "None running");
    EXPECT_EQ(v.toolsFooter, "Couldn\u2019t change the hook: noAccess");
}

// ---------------------------------------------------------------- phone controls

namespace P = PhoneControlsPresenter;

std::vector<P::App> apps(int n) {
    std::vector<P::App> out;
    for (int i = 0; i < n; ++i) out.push_back({"app" + std::to_string(i) + ".desktop", "App " + std::to_string(i)});
    return out;
}

TEST(PhoneControlsPresenter, TheAppListCountsUpToEight) {
    EXPECT_EQ(P::present({}, {}).appsTitle, "No apps yet");
    EXPECT_TRUE(P::present({}, {}).addEnabled);
    auto seven = P::present(apps(7), {});
    EXPECT_EQ(seven.appsTitle, "7 of 8 apps");
    EXPECT_TRUE(seven.addEnabled);
    auto eight = P::present(apps(8), {});
    EXPECT_EQ(eight.appsTitle, "8 of 8 apps");
    EXPECT_FALSE(eight.addEnabled);
    EXPECT_EQ(eight.apps[2].removeAccessibleName, "Remove App 2");
}

TEST(PhoneControlsPresenter, WithoutTheToolOnlyTheUnavailableRowShows) {
    P::ShortcutsInputs in;
    in.available = false;
    in.exposed = {{"Lights", std::nullopt}};
    const auto v = P::present({}, in);
    EXPECT_FALSE(v.shortcutsAvailable);
    EXPECT_EQ(v.shortcutsTitle, "Not available in this version");
    EXPECT_EQ(v.shortcutsSubtitle, "This version of Tarnwick can\u2019t run Shortcuts.");
    EXPECT_TRUE(v.shortcuts.empty());
    EXPECT_EQ(v.shortcutsFooter, std::nullopt);
}

TEST(PhoneControlsPresenter, ExposedShortcutsMissingFromTheLibraryKeepARow) {
    P::ShortcutsInputs in;
    in.available = true;
    in.exposed = {{"Gone", std::nullopt}, {"Lights", std::string("Home")}};
    // Before the first refresh: only the exposed ones, and the first button text.
    auto v = P::present({}, in);
    EXPECT_EQ(v.shortcutsTitle, "2 shown on iPhone");
    EXPECT_EQ(v.refreshText, "Show My Shortcuts");
    ASSERT_EQ(v.shortcuts.size(), 2u);
    EXPECT_EQ(v.shortcutsSubtitle, "Tick the Shortcuts your iPhone may run on this Mac.");

    in.library = {{"Lights", std::string("Home")}, {"Lights", std::string("Work")}, {"Timer", std::nullopt}};
    in.loading = true;
    in.libraryError = "The shortcuts tool did not answer.";
    v = P::present({}, in);
    EXPECT_EQ(v.refreshText, "Refresh");
    EXPECT_FALSE(v.refreshEnabled);
    EXPECT_TRUE(v.showsProgress);
    EXPECT_EQ(v.shortcutsSubtitle, "The shortcuts tool did not answer.");
    ASSERT_EQ(v.shortcuts.size(), 4u);
    EXPECT_EQ(v.shortcuts[3].shortcut.name, "Gone");
    // One name, one tick: both "Lights" rows share it.
    EXPECT_TRUE(v.shortcuts[0].on);
    EXPECT_TRUE(v.shortcuts[1].on);
    EXPECT_FALSE(v.shortcuts[2].on);
    EXPECT_TRUE(v.shortcuts[3].on);
    EXPECT_EQ(P::present({}, P::ShortcutsInputs{true, {}, {}, false, {}}).shortcutsTitle, "None shown on iPhone");
}

// ---------------------------------------------------------------- iPhone

namespace I = IPhonePanePresenter;

TEST(IPhonePanePresenter, NothingPairedDisablesWhatNeedsAPhone) {
    auto calendar = utcCalendar();
    CompanionStatus s;
    s.lockWhenWalkingAway = true;
    const auto v = I::present(s, Date{}, *calendar, icu::Locale::getUS());
    EXPECT_EQ(v.pairingTitle, "No iPhone paired");
    EXPECT_EQ(v.pairingButton, "Pair iPhone\u2026");
    EXPECT_EQ(v.nowText, std::nullopt);
    EXPECT_FALSE(v.lockSpotEnabled);
    EXPECT_FALSE(v.forgetEnabled);
}

// Without a keyring nothing can be paired, and the page says why: the true
// cause, in the words the pairing window and the panel use too.
TEST(IPhonePanePresenter, SaysWhatTheLinkIsMissingOrHasNotFinished) {
    auto calendar = utcCalendar();
    CompanionStatus s;
    EXPECT_TRUE(I::present(s, Date{}, *calendar, icu::Locale::getUS()).pairingEnabled);
    EXPECT_EQ(PairingPresenter::keyringNotice(s), std::nullopt);
    const struct {
        KeyringProblem problem;
        const char* cause;
        const char* advice;
    } cases[] = {
        {KeyringProblem::noStore, "The phone link needs a keyring (the desktop\u2019s Secret Service)", ""},
        {KeyringProblem::noKeyring, "this desktop has none yet", "It comes up on its own once one is created."},
        {KeyringProblem::noService, "this desktop has none running", "Install or start one"},
        {KeyringProblem::locked, "needs the keyring (the desktop\u2019s Secret Service) unlocked",
         "It comes up on its own once the keyring is unlocked."},
        {KeyringProblem::notAnswering, "The keyring (the desktop\u2019s Secret Service) does not answer",
         "It comes up on its own once the keyring answers."},
        {KeyringProblem::refused, "answered with an error", "once the keyring gives them."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cause);
        s.keyring = c.problem;
        const auto v = I::present(s, Date{}, *calendar, icu::Locale::getUS());
        EXPECT_FALSE(v.pairingEnabled);
        EXPECT_EQ(v.pairingTitle, "Phone link unavailable");
        EXPECT_NE(v.pairingSubtitle.find(c.cause), std::string::npos) << v.pairingSubtitle;
        EXPECT_NE(v.pairingSubtitle.find(c.advice), std::string::npos) << v.pairingSubtitle;
        // One text for one cause, wherever it is shown.
        EXPECT_EQ(PairingPresenter::content(s, false).title, "Phone link unavailable");
        EXPECT_EQ(PairingPresenter::content(s, false).message, v.pairingSubtitle);
        EXPECT_EQ(PhonePresenter::unpairedTexts(s),
                  std::make_pair(std::string("Phone link unavailable"), v.pairingSubtitle));
    }
    // Only a locked keyring is to be unlocked.
    for (const auto& c : cases) {
        s.keyring = c.problem;
        EXPECT_EQ(PairingPresenter::keyringNotice(s)->find("unlock") != std::string::npos,
                  c.problem == KeyringProblem::locked)
            << *PairingPresenter::keyringNotice(s);
    }
}

// What an unfinished unpairing has left is said alike by this page, the
// pairing window and the panel, in words for what is left (the phone's keys,
// this machine's own) and for how the keyring took it (refused, or no
// answer); pairing is offered only while the identity is not what is left.
TEST(IPhonePanePresenter, AnUnfinishedUnpairingIsSaidForWhatIsLeftEverywhere) {
    auto calendar = utcCalendar();
    const std::string phone = "the phone\u2019s keys", mac = "this Mac\u2019s old keys";
    const std::string noAnswer = "the keyring (the desktop\u2019s Secret Service) does not answer, so ";
    const std::string trying = ". Tarnwick keeps trying to remove them";
    const std::string refusing = " and refuses that phone meanwhile",
                      after = "; a new iPhone can be paired once they are gone";
    const struct {
        const char* what;
        UnpairingPending left;
        std::string says;
        bool canPair;
    } cases[] = {
        {"the phone's keys, refused",
         {true, false, false, {}},
         phone + " are still in the keyring" + trying + refusing + ".",
         true},
        {"the phone's keys, unanswered",
         {true, false, true, {}},
         noAnswer + phone + " may still be in it" + trying + refusing + ".",
         true},
        {"the identity, refused",
         {false, true, false, {}},
         mac + " are still in the keyring" + trying + after + ".",
         false},
        {"the identity, unanswered",
         {false, true, true, {}},
         noAnswer + mac + " may still be in it" + trying + after + ".",
         false},
        {"both, unanswered",
         {true, true, true, {}},
         noAnswer + phone + " and " + mac + " may still be in it" + trying + refusing + after + ".",
         false},
        // Named where the forgotten phone's name is known: beside a new
        // phone, "the phone" could be taken for that one.
        {"a named phone's keys",
         {true, false, false, {"Ada's phone"}},
         "the keys of Ada's phone are still in the keyring" + trying + refusing + ".",
         true},
        {"two named phones' keys and the identity",
         {true, true, true, {"Ada's phone", "Cy's phone"}},
         noAnswer + "the keys of Ada's phone and Cy's phone and " + mac + " may still be in it" + trying +
             " and refuses those phones meanwhile" + after + ".",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CompanionStatus s;
        s.unpairingPending = c.left;
        const std::string notice = "Unpairing has not finished: " + c.says;
        std::string sentence = c.says;
        sentence[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(sentence[0])));

        const auto v = I::present(s, Date{}, *calendar, icu::Locale::getUS());
        EXPECT_EQ(v.pairingSubtitle, notice);
        EXPECT_EQ(v.pairingEnabled, c.canPair);

        const PairingContent window = PairingPresenter::content(s, false);
        EXPECT_EQ(PairingPresenter::needsOfferOnShow(s), c.canPair) << "the window asks for a code it cannot get";
        if (c.canPair) {
            EXPECT_EQ(window.screen, PairingScreen::showingCode);
            EXPECT_EQ(window.notice, notice);
        } else {
            EXPECT_EQ(window.screen, PairingScreen::unpairing);
            EXPECT_EQ(window.title, "Unpairing has not finished");
            EXPECT_EQ(window.message, sentence);
            EXPECT_FALSE(window.squareButton);
        }

        const auto [title, message] = PhonePresenter::unpairedTexts(s);
        EXPECT_EQ(title, "Unpairing has not finished");
        EXPECT_EQ(message, sentence);
        EXPECT_EQ(PhonePresenter::offersPairing(s), c.canPair);
        EXPECT_FALSE(PhonePresenter::pairedNotice(s));

        // A new phone paired meanwhile: the page and the panel both still
        // say what is left.
        s.pairedDeviceName = "Bea's phone";
        EXPECT_EQ(I::present(s, Date{}, *calendar, icu::Locale::getUS()).pairingSubtitle, notice);
        EXPECT_EQ(PhonePresenter::pairedNotice(s),
                  (std::pair<std::string, std::string>{"Unpairing has not finished", sentence}));
    }
    // The link still reading its identity (the first moments of an Unpair):
    // nothing left is known yet, and no code is offered anywhere.
    CompanionStatus reading;
    reading.linkStarting = true;
    EXPECT_FALSE(I::present(reading, Date{}, *calendar, icu::Locale::getUS()).pairingEnabled);
    EXPECT_FALSE(PhonePresenter::offersPairing(reading));
    EXPECT_FALSE(PairingPresenter::needsOfferOnShow(reading));
    for (const bool codeWasShown : {false, true}) {
        reading.pairingCodeWasShown = codeWasShown;
        const PairingContent window = PairingPresenter::content(reading, false);
        EXPECT_EQ(window.screen, PairingScreen::showingCode);
        EXPECT_FALSE(window.payload);
        EXPECT_FALSE(window.squareButton) << *window.squareButton;
    }
    // Nothing left: nothing said, and the invitation to pair.
    const CompanionStatus none;
    EXPECT_FALSE(PairingPresenter::content(none, false).notice);
    EXPECT_EQ(I::present(none, Date{}, *calendar, icu::Locale::getUS()).pairingSubtitle, I::kNoPhoneSubtitle);
    EXPECT_EQ(PhonePresenter::unpairedTexts(none).first, "No iPhone paired");
    EXPECT_TRUE(PhonePresenter::offersPairing(none));
    CompanionStatus paired = none;
    paired.pairedDeviceName = "Bea's phone";
    EXPECT_FALSE(PhonePresenter::pairedNotice(paired));
}

TEST(IPhonePanePresenter, TheCustomSegmentNeedsACalibration) {
    auto calendar = utcCalendar();
    CompanionStatus s;
    s.walkAwayDistance = WalkAwayDistance::custom;
    auto v = I::present(s, Date{}, *calendar, icu::Locale::getUS());
    ASSERT_EQ(v.distances.size(), 3u);
    EXPECT_EQ(v.distances[2].text, "Far");
    EXPECT_EQ(v.selectedDistance, std::nullopt);
    s.hasWalkAwayCalibration = true;
    v = I::present(s, Date{}, *calendar, icu::Locale::getUS());
    ASSERT_EQ(v.distances.size(), 4u);
    EXPECT_EQ(v.distances[3].text, "Custom");
    EXPECT_EQ(v.selectedDistance, 3u);
    EXPECT_EQ(v.delays, (std::vector<std::string>{"5 s", "10 s", "30 s", "60 s"}));
    EXPECT_EQ(v.selectedDelay, 1u);
}

TEST(IPhonePanePresenter, TheFooterNamesTheDelayAndTheLongerUnreachableTime) {
    const std::pair<int, std::pair<int, int>> cases[] = {{5, {5, 15}}, {10, {10, 15}}, {30, {30, 30}}, {60, {60, 60}}};
    for (const auto& [delay, expected] : cases) {
        const auto text = I::footer(delay);
        EXPECT_NE(text.find("stays weak for " + std::to_string(expected.first) + " seconds,"), std::string::npos)
            << text;
        EXPECT_NE(text.find("unreachable for " + std::to_string(expected.second) + " seconds,"), std::string::npos)
            << text;
    }
}

TEST(IPhonePanePresenter, PairedSubtitle) {
    auto calendar = utcCalendar();
    const auto us = icu::Locale::getUS();
    CompanionStatus s;
    s.pairedDeviceName = "Rilka\u2019s iPhone";
    // 2026-03-07T12:00:00Z
    s.pairedAt = Date{} + std::chrono::seconds(1772884800);
    s.connection = CompanionConnection::connected(CompanionConnection::Transport::bluetooth);
    s.proximity = CompanionProximity::near;
    EXPECT_EQ(I::pairedSubtitle(s, *calendar, us), "paired Mar 7 \u00B7 Near");
    s.connection = CompanionConnection::disconnected(Date{});
    EXPECT_EQ(I::pairedSubtitle(s, *calendar, us), "paired Mar 7 \u00B7 Not connected");
    s.pairedAt.reset();
    s.pairedDeviceModel = "iPhone 17 Pro";
    s.connection = CompanionConnection::connected(CompanionConnection::Transport::localNetwork);
    s.proximity = CompanionProximity::unknown;
    EXPECT_EQ(I::pairedSubtitle(s, *calendar, us), "iPhone 17 Pro \u00B7 Connected");
    s.pairedDeviceModel.reset();
    s.proximity = CompanionProximity::bluetoothUnavailable;
    EXPECT_EQ(I::pairedSubtitle(s, *calendar, us), "No Bluetooth access");
    // The day and month follow the locale's order and words.
    s.pairedAt = Date{} + std::chrono::seconds(1772884800);
    EXPECT_EQ(I::pairedSubtitle(s, *calendar, icu::Locale::getGermany()),
              "paired 7. M\u00E4rz \u00B7 No Bluetooth access");
}

TEST(IPhonePanePresenter, UnpairConfirmations) {
    const auto named = I::confirmUnpair(std::string("Rilka\u2019s iPhone"));
    EXPECT_EQ(named.message, "Unpair Rilka\u2019s iPhone?");
    EXPECT_EQ(named.confirmButton, "Unpair");
    EXPECT_EQ(named.cancelButton, "Cancel");
    const auto all = I::confirmUnpair(std::nullopt);
    EXPECT_EQ(all.message, "Forget all devices?");
    EXPECT_EQ(all.confirmButton, "Forget All");
    EXPECT_EQ(all.informative, named.informative);
}

TEST(IPhonePanePresenter, TheNowRowIsThePanelsWalkAwayLine) {
    auto calendar = utcCalendar();
    const Date now = Date{} + 1000s;
    CompanionStatus s;
    s.pairedDeviceName = "Phone";
    s.lockWhenWalkingAway = true;
    s.connection = CompanionConnection::connected(CompanionConnection::Transport::bluetooth);
    s.proximity = CompanionProximity::away;
    s.walkAwayActivity = WalkAwayActivity::countingDown(now + 75s);
    EXPECT_EQ(I::present(s, now, *calendar, icu::Locale::getUS()).nowText, "iPhone away \u00B7 locking in 1:15");
    s.walkAwayActivity = WalkAwayActivity::plain(WalkAwayActivity::Plain::watching);
    EXPECT_EQ(I::present(s, now, *calendar, icu::Locale::getUS()).nowText,
              "On \u00B7 when your iPhone is about 3\u20135 m away");
}

TEST(CalibrationSheetPresenter, EachPhaseOffersItsButtons) {
    using Phase = WalkAwayCalibrationPhase;
    const Date now = Date{} + 500s;
    auto idle = I::Sheet::present(Phase{Phase::Idle{}}, now);
    EXPECT_EQ(idle.action, "Set");
    EXPECT_TRUE(idle.actionIsDefault);
    EXPECT_EQ(idle.bottomButton, "Cancel");

    auto walking = I::Sheet::present(Phase{Phase::WalkingToSpot{now + 10s}}, now);
    EXPECT_EQ(walking.label, "Walk to the spot\u2026 recording starts in 0:10");
    EXPECT_EQ(walking.action, std::nullopt);
    EXPECT_EQ(walking.bottomButton, "Cancel");

    auto late = I::Sheet::present(Phase{Phase::Recording{now - 3s}}, now);
    EXPECT_EQ(late.label, "Recording\u2026 0:00");
    EXPECT_EQ(late.secondary, "Stand still until the second sound.");

    auto done = I::Sheet::present(Phase{Phase::Finished{-70, -62}}, now);
    EXPECT_EQ(done.secondary,
              "Locks when the signal stays below \u221270 dBm, counts your iPhone as back from "
              "\u221262 dBm.");
    EXPECT_EQ(done.bottomButton, "Done");
    EXPECT_TRUE(done.bottomIsDone);
    EXPECT_EQ(done.action, std::nullopt);

    auto failed = I::Sheet::present(Phase{Phase::Failed{"Too few readings there."}}, now);
    EXPECT_EQ(failed.label, "Too few readings there.");
    EXPECT_EQ(failed.action, "Try Again");
    EXPECT_FALSE(failed.actionIsDefault);
    EXPECT_EQ(failed.bottomButton, "Cancel");
}

}  // namespace
}  // namespace tarnwick
