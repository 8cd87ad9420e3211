// The texts and choices of the panel's keep-awake, sound and display
// sections, computed from snapshots of their services.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "MenuBar/Sections/KeepAwakePresenter.h"
#include "MenuBar/Sections/PhonePresenter.h"
#include "MenuBar/Sections/SoundPresenter.h"

namespace tarnwick {
namespace {

namespace P = KeepAwakePresenter;

Date utc(const char* text) {
    return *iso8601::parse(text);
}

// A zone with both kinds of clock change, pinned for the whole test.
class PinnedZone : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
        setenv("TZ", "America/New_York", 1);
        tzset();
    }
    void TearDown() override {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // A wall time in the pinned zone, outside any clock change.
    static Date local(int y, int mo, int d, int h, int mi, int s = 0) {
        std::tm t{};
        t.tm_year = y - 1900;
        t.tm_mon = mo - 1;
        t.tm_mday = d;
        t.tm_hour = h;
        t.tm_min = mi;
        t.tm_sec = s;
        t.tm_isdst = -1;
        return std::chrono::system_clock::from_time_t(std::mktime(&t));
    }

private:
    std::optional<std::string> saved_;
};

using KeepAwakeTimes = PinnedZone;

TEST_F(KeepAwakeTimes, NextOccurrenceAcrossClockChanges) {
    struct Case {
        const char* name;
        Date picked, now;
        const char* expected;  // UTC
        const char* caption;
    } cases[] = {
        {"later today", local(2026, 6, 10, 16, 10), local(2026, 6, 10, 14, 5, 20), "2026-06-10T20:10:00Z",
         "Today · 2 h 5 min from now"},
        {"the current minute is tomorrow", local(2026, 6, 10, 14, 5), local(2026, 6, 10, 14, 5, 20),
         "2026-06-11T18:05:00Z", "Tomorrow · 24 h from now"},
        {"the next minute within 30 s is tomorrow", local(2026, 6, 10, 14, 6), local(2026, 6, 10, 14, 5, 40),
         "2026-06-11T18:06:00Z", "Tomorrow · 24 h 1 min from now"},
        {"31 s ahead is today", local(2026, 6, 10, 14, 6), local(2026, 6, 10, 14, 5, 29), "2026-06-10T18:06:00Z",
         "Today · 1 min from now"},
        {"earlier today is tomorrow", local(2026, 6, 10, 9, 0), local(2026, 6, 10, 14, 0), "2026-06-11T13:00:00Z",
         "Tomorrow · 19 h from now"},
        // 8 March 2026: 02:00 EST jumps to 03:00 EDT.
        {"tomorrow across spring forward is 23 h away", local(2026, 3, 7, 10, 0), local(2026, 3, 7, 10, 0),
         "2026-03-08T14:00:00Z", "Tomorrow · 23 h from now"},
        {"a skipped time today is the end of the gap", local(2026, 3, 7, 2, 30), local(2026, 3, 8, 1, 0),
         "2026-03-08T07:00:00Z", "Today · 1 h from now"},
        {"a skipped time tomorrow is the end of the gap", local(2026, 3, 7, 2, 30), local(2026, 3, 7, 22, 0),
         "2026-03-08T07:00:00Z", "Tomorrow · 4 h from now"},
        {"a time passed on the gap day keeps its wall time the next day", local(2026, 3, 7, 2, 30),
         local(2026, 3, 8, 4, 0), "2026-03-09T06:30:00Z", "Tomorrow · 22 h 30 min from now"},
        // 1 November 2026: 02:00 EDT falls back to 01:00 EST; 01:30 occurs twice.
        {"a repeated time is its first occurrence", local(2026, 10, 31, 1, 30), local(2026, 11, 1, 0, 30),
         "2026-11-01T05:30:00Z", "Today · 1 h from now"},
        {"tomorrow across fall back is 25 h away", local(2026, 10, 31, 10, 0), local(2026, 10, 31, 10, 0),
         "2026-11-01T15:00:00Z", "Tomorrow · 25 h from now"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(P::nextOccurrence(c.picked, c.now), utc(c.expected)) << c.name;
        EXPECT_EQ(P::untilCaption(c.picked, c.now), c.caption) << c.name;
    }
}

TEST(KeepAwakeFormats, RemainingAndClock) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct {
        double seconds;
        const char* text;
    } remaining[] = {{0, "0 min"},         {-90, "0 min"},  {1, "1 min"},   {61, "2 min"},
                     {3540, "59 min"},     {3541, "1 h"},   {3600, "1 h"},  {3601, "1 h 1 min"},
                     {5460, "1 h 31 min"}, {86400, "24 h"}, {nan, "0 min"}, {-inf, "0 min"}},
      clocks[] = {{-5, "0:00"},  {0, "0:00"},     {59.2, "1:00"}, {60, "1:00"},
                  {102, "1:42"}, {3725, "62:05"}, {nan, "0:00"}};
    for (const auto& c : remaining) EXPECT_EQ(P::remaining(c.seconds), c.text) << c.seconds;
    for (const auto& c : clocks) EXPECT_EQ(P::clock(c.seconds), c.text) << c.seconds;
    EXPECT_FALSE(P::remaining(inf).empty());
}

const Date now = utc("2026-06-10T18:00:00Z");

std::string hhmm(Date d) {
    return iso8601::format(d).substr(11, 5);
}

KeepAwakeSnapshot running(KeepAwakeMode mode) {
    KeepAwakeSnapshot s;
    s.mode = mode;
    return s;
}

TEST(KeepAwakeStatus, TextFollowsTheMode) {
    KeepAwakeSnapshot off;
    KeepAwakeSnapshot timed = running(KeepAwakeMode::duration(7200));
    timed.endsAt = addSeconds(now, 5460);
    KeepAwakeSnapshot untilDate = running(KeepAwakeMode::until(addSeconds(now, 3600)));
    untilDate.endsAt = addSeconds(now, 3600);
    KeepAwakeSnapshot noEnd = running(KeepAwakeMode::duration(900));
    KeepAwakeSnapshot forever = running(KeepAwakeMode::indefinite());
    KeepAwakeSnapshot agents1 = running(KeepAwakeMode::untilAgentsFinish());
    agents1.activeAgents = 1;
    KeepAwakeSnapshot agents0 = running(KeepAwakeMode::untilAgentsFinish());
    KeepAwakeSnapshot agents3 = agents0;
    agents3.activeAgents = 3;
    KeepAwakeSnapshot quiet = agents0;
    quiet.finishingAt = addSeconds(now, 102);
    KeepAwakeSnapshot quietSleep = quiet;
    quietSleep.sleepWhenDone = true;
    KeepAwakeSnapshot quietUnknown = quiet;
    quietUnknown.userActivityKnown = false;
    KeepAwakeSnapshot sleeping = agents0;
    sleeping.sleepAt = addSeconds(now, 42.5);
    KeepAwakeSnapshot overdue = sleeping;
    overdue.sleepAt = addSeconds(now, -3);

    struct {
        const char* name;
        KeepAwakeSnapshot snapshot;
        StatusLine line;
    } cases[] = {
        {"off", off, {"hand.tap", "Click a chip to start, again to stop.", false, false}},
        {"timed", timed, {"cup.and.saucer.fill", "Awake until 19:31 · 1 h 31 min left", false, false}},
        {"until a date", untilDate, {"cup.and.saucer.fill", "Awake until 19:00 · 1 h left", false, false}},
        {"no end known", noEnd, {"cup.and.saucer.fill", "Awake until 18:00 · 0 min left", false, false}},
        {"indefinite", forever, {"cup.and.saucer.fill", "Awake until you stop it", false, false}},
        {"one agent", agents1, {"cup.and.saucer.fill", "Awake while 1 agent runs", false, false}},
        {"no agents", agents0, {"cup.and.saucer.fill", "Awake while 0 agents run", false, false}},
        {"three agents", agents3, {"cup.and.saucer.fill", "Awake while 3 agents run", false, false}},
        {"quiet period",
         quiet,
         {"cup.and.saucer.fill", "Agents done · ends in 1:42 if the Mac stays idle", false, false}},
        {"quiet period then sleep",
         quietSleep,
         {"cup.and.saucer.fill", "Agents done · then sleep in 1:42 if the Mac stays idle", false, false}},
        {"quiet period, activity not known",
         quietUnknown,
         {"cup.and.saucer.fill", "Agents done · ends in 1:42 · your activity is not known", false, false}},
        {"sleep scheduled", sleeping, {"moon.zzz", "Agents finished. Sleeping in 0:43.", true, true}},
        {"sleep overdue", overdue, {"moon.zzz", "Agents finished. Sleeping in 0:00.", true, true}},
    };
    for (const auto& c : cases) EXPECT_EQ(P::statusText(c.snapshot, now, hhmm), c.line) << c.name;
}

TEST(KeepAwakeChips, OneHighlightFollowsTheMode) {
    struct {
        const char* name;
        std::optional<KeepAwakeMode> mode;
        int highlighted;  // index into the grid, 8 for the agents chip, -1 for none
    } cases[] = {
        {"off", std::nullopt, -1},
        {"30m", KeepAwakeMode::duration(1800), 1},
        {"8h", KeepAwakeMode::duration(28800), 5},
        {"a duration of no chip", KeepAwakeMode::duration(1000), -1},
        {"until", KeepAwakeMode::until(now), 6},
        {"indefinite", KeepAwakeMode::indefinite(), 7},
        {"agents", KeepAwakeMode::untilAgentsFinish(), 8},
    };
    for (const auto& c : cases) {
        KeepAwakeSnapshot s;
        s.mode = c.mode;
        const auto grid = P::chips(s);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(grid[i].isOn, i == c.highlighted) << c.name << " chip " << i;
        EXPECT_EQ(P::agentsChip(s).isOn, c.highlighted == 8) << c.name;
        EXPECT_EQ(P::headerTrailing(s), c.mode ? std::optional<std::string>("On") : std::nullopt) << c.name;
    }
}

TEST(KeepAwakeChips, TitlesTapsAndSpokenTexts) {
    KeepAwakeSnapshot s = running(KeepAwakeMode::duration(3600));
    const auto grid = P::chips(s);
    const char* titles[] = {"15m", "30m", "1h", "2h", "4h", "8h", "Until…", "∞"};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(grid[i].title, titles[i]);
    EXPECT_EQ(grid[0].mode, KeepAwakeMode::duration(900));
    EXPECT_EQ(grid[6].tap, ChipModel::Tap::untilChip);
    EXPECT_EQ(grid[7].mode, KeepAwakeMode::indefinite());
    EXPECT_EQ(grid[0].accessibilityLabel(), "Keep awake, 15 minutes");
    EXPECT_EQ(grid[7].accessibilityLabel(), "Keep awake, Until I stop it");
    EXPECT_EQ(grid[2].accessibilityValue(), "On");
    EXPECT_EQ(grid[2].accessibilityHint(), "Stops keeping the Mac awake");
    EXPECT_EQ(grid[3].accessibilityHint(), "Starts keeping the Mac awake");
}

TEST(KeepAwakeChips, AgentsChipCountsWhileOnOrBusy) {
    KeepAwakeSnapshot idle;
    EXPECT_EQ(P::agentsChip(idle).trailing, std::nullopt);
    EXPECT_EQ(P::agentsChip(idle).symbol, "terminal");
    EXPECT_EQ(P::agentsChip(idle).accessibilityHint, "Stays awake while agents run, then a 2-minute quiet period");
    KeepAwakeSnapshot busy;
    busy.activeAgents = 2;
    EXPECT_EQ(P::agentsChip(busy).trailing, "2 running");
    KeepAwakeSnapshot onEmpty = running(KeepAwakeMode::untilAgentsFinish());
    EXPECT_EQ(P::agentsChip(onEmpty).trailing, "0 running");
    EXPECT_EQ(P::agentsChip(onEmpty).symbol, "checkmark");
}

TEST(KeepAwakeRows, SleepWhenDoneSubtitle) {
    EXPECT_EQ(P::sleepWhenDoneSubtitle(120), "After a 2-minute quiet period, with a 1-minute warning");
    EXPECT_EQ(P::sleepWhenDoneSubtitle(90), "After a 1-minute quiet period, with a 1-minute warning");
    EXPECT_EQ(P::sleepWhenDoneSubtitle(std::numeric_limits<double>::quiet_NaN()),
              "After a 0-minute quiet period, with a 1-minute warning");
}

TEST(KeepAwakeRows, LidClosedRowByHelperState) {
    using K = LidClosedRowModel::Kind;
    using A = LidClosedRowModel::Action;
    struct {
        const char* name;
        SleepHelperKind helper;
        bool lidClosed, sleepDisabled;
        LidClosedRowModel row;
    } cases[] = {
        {"ready, off",
         SleepHelperKind::ready,
         false,
         false,
         {K::toggle, "laptopcomputer", "Turns sleep fully off while keep awake runs. Mind the power.", "", A::none,
          false, false}},
        {"ready, asked but not confirmed",
         SleepHelperKind::ready,
         true,
         false,
         {K::toggle, "laptopcomputer", "Turns sleep fully off while keep awake runs. Mind the power.", "", A::none,
          true, false}},
        {"ready, confirmed",
         SleepHelperKind::ready,
         true,
         true,
         {K::toggle, "exclamationmark.triangle.fill", "Sleep is off for the whole Mac. Mind the battery and heat.", "",
          A::none, true, true}},
        {"not installed",
         SleepHelperKind::notInstalled,
         false,
         false,
         {K::action, "laptopcomputer", "Needs a small helper, installed once with your admin password.", "Set Up…",
          A::install, false, false}},
        {"unsupported",
         SleepHelperKind::unsupported,
         true,
         false,
         {K::action, "laptopcomputer", "Needs a small helper, installed once with your admin password.", "Set Up…",
          A::install, false, false}},
        {"failed",
         SleepHelperKind::failed,
         false,
         false,
         {K::action, "laptopcomputer", "It broke.", "Set Up…", A::install, false, false}},
        {"installed, not running",
         SleepHelperKind::needsApproval,
         false,
         false,
         {K::action, "laptopcomputer", "The sleep helper is installed but not running.", "Set Up…", A::install, false,
          false}},
    };
    for (const auto& c : cases) {
        KeepAwakeSnapshot s;
        s.helper = c.helper;
        s.helperMessage = "It broke.";
        s.lidClosed = c.lidClosed;
        s.sleepDisabled = c.sleepDisabled;
        EXPECT_EQ(P::lidClosedRow(s), c.row) << c.name;
    }
}

SoundSnapshot sound(std::vector<AudioStatus::Device> devices, std::optional<std::string> current,
                    std::optional<double> volume, bool muted, bool canMute = true) {
    return {{volume, muted, std::move(current), std::move(devices)}, canMute};
}

TEST(SoundSection, DeviceMenu) {
    const std::vector<AudioStatus::Device> twins{{"a", "Speakers"}, {"b", "Speakers"}, {"c", "Headset"}};
    struct {
        const char* name;
        SoundSnapshot s;
        std::string label, spoken;
        std::vector<bool> checked;
    } cases[] = {
        {"no devices", sound({}, std::nullopt, 0.5, false), "No output", "Output device, none", {}},
        {"current unknown", sound(twins, "zz", 0.5, false), "No output", "Output device, none", {false, false, false}},
        {"no current",
         sound(twins, std::nullopt, 0.5, false),
         "No output",
         "Output device, none",
         {false, false, false}},
        {"same names, one current",
         sound(twins, "b", 0.5, false),
         "Speakers",
         "Output device, Speakers",
         {false, true, false}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SoundPresenter::menuLabel(c.s), c.label) << c.name;
        EXPECT_EQ(SoundPresenter::menuAccessibilityLabel(c.s), c.spoken) << c.name;
        const auto items = SoundPresenter::menuItems(c.s);
        ASSERT_EQ(items.size(), c.checked.size()) << c.name;
        for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i].checked, c.checked[i]) << c.name << i;
    }
}

TEST(SoundSection, VolumeAndMute) {
    struct {
        const char* name;
        SoundSnapshot s;
        bool slider;
        std::string text, spoken, symbol, muteLabel;
        bool muteEnabled;
    } cases[] = {
        {"40%", sound({}, {}, 0.4, false), true, "40%", "40 percent", "speaker.wave.2.fill", "Mute", true},
        {"0.994", sound({}, {}, 0.994, false), true, "99%", "99 percent", "speaker.wave.2.fill", "Mute", true},
        {"0.996", sound({}, {}, 0.996, false), true, "100%", "100 percent", "speaker.wave.2.fill", "Mute", true},
        {"0.005 rounds up", sound({}, {}, 0.005, false), true, "1%", "1 percent", "speaker.wave.2.fill", "Mute", true},
        {"zero", sound({}, {}, 0.0, false), true, "0%", "0 percent", "speaker.wave.2.fill", "Mute", true},
        {"muted keeps the slider", sound({}, {}, 0.7, true), true, "Muted", "Muted", "speaker.slash.fill", "Unmute",
         true},
        {"cannot mute", sound({}, {}, 0.7, false, false), true, "70%", "70 percent", "speaker.wave.2.fill", "Mute",
         false},
        {"fixed volume", sound({}, {}, std::nullopt, false), false, "", "", "speaker.wave.2.fill", "Mute", true},
        {"out of range", sound({}, {}, 1.7, false), true, "100%", "100 percent", "speaker.wave.2.fill", "Mute", true},
        {"not a number", sound({}, {}, std::numeric_limits<double>::quiet_NaN(), false), true, "0%", "0 percent",
         "speaker.wave.2.fill", "Mute", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SoundPresenter::showsSlider(c.s), c.slider) << c.name;
        if (c.slider) {
            EXPECT_EQ(SoundPresenter::volumeText(c.s), c.text) << c.name;
            EXPECT_EQ(SoundPresenter::sliderAccessibilityValue(c.s), c.spoken) << c.name;
        }
        EXPECT_EQ(SoundPresenter::muteSymbol(c.s), c.symbol) << c.name;
        EXPECT_EQ(SoundPresenter::muteLabel(c.s), c.muteLabel) << c.name;
        EXPECT_EQ(SoundPresenter::muteEnabled(c.s), c.muteEnabled) << c.name;
    }
}

TEST(DisplaySection, FollowsTheDimmer) {
    EXPECT_EQ(DisplayPresenter::symbol(true), "moon.fill");
    EXPECT_EQ(DisplayPresenter::subtitle(true), "Dimmed · press any key to bring it back");
    EXPECT_EQ(DisplayPresenter::symbol(false), "sun.min");
    EXPECT_EQ(DisplayPresenter::subtitle(false), "Turns every screen down to black");
}

namespace Ph = PhonePresenter;
using Plain = WalkAwayActivity::Plain;
using Transport = CompanionConnection::Transport;

CompanionStatus paired(CompanionConnection connection, CompanionProximity proximity,
                       std::optional<int> signal = std::nullopt) {
    CompanionStatus s;
    s.pairedDeviceName = "Rilka’s iPhone";
    s.connection = connection;
    s.proximity = proximity;
    s.walkAwaySignal = signal;
    return s;
}

TEST(PhoneSection, SignalStrength) {
    EXPECT_EQ(Ph::dBm(-58), "\u221258 dBm");
    EXPECT_EQ(Ph::dBm(-58).substr(0, 3), "\xE2\x88\x92");  // U+2212, not a hyphen
    EXPECT_EQ(Ph::dBm(0), "0 dBm");
    EXPECT_EQ(Ph::dBm(7), "7 dBm");
    EXPECT_EQ(Ph::dBm(std::numeric_limits<int>::min()), "\u22122147483648 dBm");
}

TEST(PhoneSection, ProximityTable) {
    const auto bt = CompanionConnection::connected(Transport::bluetooth);
    const auto lan = CompanionConnection::connected(Transport::localNetwork);
    const auto gone = CompanionConnection::disconnected();
    const auto seen = CompanionConnection::disconnected(addSeconds(now, -30));
    const auto seenLong = CompanionConnection::disconnected(addSeconds(now, -3 * 3600));
    using X = CompanionProximity;
    struct {
        const char* name;
        CompanionStatus s;
        ProximityDescription d;
    } cases[] = {
        {"no Bluetooth access",
         paired(bt, X::bluetoothUnavailable, -60),
         {"exclamationmark.triangle", std::nullopt, "Tarnwick can’t use Bluetooth"}},
        {"Bluetooth off wins over a network link",
         paired(lan, X::bluetoothOff),
         {"exclamationmark.triangle", std::nullopt, "Bluetooth is off on this Mac"}},
        {"never seen", paired(gone, X::unknown), {"wifi.slash", std::nullopt, "Not connected"}},
        {"seen 30 s ago",
         paired(seen, X::near, -50),
         {"wifi.slash", std::nullopt, "Not connected · last seen just now"}},
        {"seen 3 h ago",
         paired(seenLong, X::unknown),
         {"wifi.slash", std::nullopt, "Not connected · last seen 3 h ago"}},
        {"near with signal", paired(bt, X::near, -61), {"cellularbars", 1.0, "Near · \u221261 dBm"}},
        {"near without signal", paired(bt, X::near), {"cellularbars", 1.0, "Near"}},
        {"away without signal", paired(bt, X::away), {"cellularbars", 0.25, "Away · out of Bluetooth range"}},
        {"away with signal", paired(bt, X::away, -88), {"cellularbars", 0.25, "Away · \u221288 dBm"}},
        {"measuring over Bluetooth", paired(bt, X::unknown), {"cellularbars", 0.5, "Measuring signal · Bluetooth"}},
        {"network only", paired(lan, X::unknown), {"cellularbars", 0.5, "Connected · Wi-Fi"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Ph::proximity(c.s, now), c.d) << c.name;
        EXPECT_EQ(Ph::proximityText(c.s, now), c.d.label) << c.name;
    }
}

TEST(PhoneSection, CountdownNeverNegative) {
    struct {
        double seconds;
        const char* text;
    } cases[] = {{9, "0:09"},
                 {9.2, "0:10"},
                 {0, "0:00"},
                 {-4, "0:00"},
                 {725, "12:05"},
                 {3725, "1:02:05"},
                 {std::numeric_limits<double>::quiet_NaN(), "0:00"}};
    for (const auto& c : cases) EXPECT_EQ(Ph::countdown(c.seconds), c.text) << c.seconds;

    CompanionStatus s = paired(CompanionConnection::connected(Transport::bluetooth), CompanionProximity::away, -90);
    s.lockWhenWalkingAway = true;
    s.walkAwayActivity = WalkAwayActivity::countingDown(addSeconds(now, 8));
    EXPECT_EQ(Ph::proximityText(s, now), "Away · \u221290 dBm · locks in 0:08");
    EXPECT_EQ(Ph::walkAwayStatus(s, now), (WalkAwayLine{"timer", "iPhone away · locking in 0:08"}));
    EXPECT_EQ(Ph::walkAwayStatus(s, addSeconds(now, 1)).text, "iPhone away · locking in 0:07");
    // The lock moment has passed but the monitor has not acted yet.
    EXPECT_EQ(Ph::walkAwayStatus(s, addSeconds(now, 20)).text, "iPhone away · locking in 0:00");
    EXPECT_EQ(Ph::proximityText(s, addSeconds(now, 20)), "Away · \u221290 dBm · locks in 0:00");
    EXPECT_TRUE(Ph::ticks(s));
}

TEST(PhoneSection, WalkAwayStatusLine) {
    using X = CompanionProximity;
    const auto bt = CompanionConnection::connected(Transport::bluetooth);
    const auto lan = CompanionConnection::connected(Transport::localNetwork);
    auto armed = [](CompanionConnection c, X p, WalkAwayActivity a, WalkAwayDistance d = WalkAwayDistance::medium) {
        CompanionStatus s = paired(c, p);
        s.lockWhenWalkingAway = true;
        s.walkAwayActivity = a;
        s.walkAwayDistance = d;
        return s;
    };
    CompanionStatus off = armed(bt, X::near, WalkAwayActivity::plain(Plain::watching), WalkAwayDistance::far);
    off.lockWhenWalkingAway = false;
    CompanionStatus unpaired = armed(bt, X::near, WalkAwayActivity::plain(Plain::watching));
    unpaired.pairedDeviceName.reset();
    CompanionStatus calibrating = armed(bt, X::near, WalkAwayActivity::plain(Plain::paused));
    calibrating.walkAwayCalibration = {WalkAwayCalibrationPhase::Recording{now}};
    CompanionStatus walking = armed(bt, X::near, WalkAwayActivity::plain(Plain::paused));
    walking.walkAwayCalibration = {WalkAwayCalibrationPhase::WalkingToSpot{now}};
    const auto countdown = WalkAwayActivity::countingDown(addSeconds(now, 3725));
    struct {
        const char* name;
        CompanionStatus s;
        WalkAwayLine line;
    } cases[] = {
        {"switched off", off, {std::nullopt, "When your iPhone is in another room"}},
        {"not paired", unpaired, {std::nullopt, "When your iPhone is about 3–5 m away"}},
        {"watching far",
         armed(bt, X::near, WalkAwayActivity::plain(Plain::watching), WalkAwayDistance::far),
         {"checkmark.circle", "On · when your iPhone is in another room"}},
        {"watching medium",
         armed(bt, X::near, WalkAwayActivity::plain(Plain::watching)),
         {"checkmark.circle", "On · when your iPhone is about 3–5 m away"}},
        {"watching near",
         armed(bt, X::near, WalkAwayActivity::plain(Plain::watching), WalkAwayDistance::near),
         {"checkmark.circle", "On · when your iPhone is about 2 m away"}},
        {"watching custom",
         armed(bt, X::near, WalkAwayActivity::plain(Plain::watching), WalkAwayDistance::custom),
         {"checkmark.circle", "On · when your iPhone reaches the spot you set"}},
        {"armed but off",
         armed(bt, X::near, WalkAwayActivity::plain(Plain::off)),
         {std::nullopt, "When your iPhone is about 3–5 m away"}},
        {"waiting on Bluetooth",
         armed(bt, X::unknown, WalkAwayActivity::plain(Plain::waitingForPhone)),
         {"hourglass", "Starts when your iPhone is near"}},
        {"waiting, network only",
         armed(lan, X::unknown, WalkAwayActivity::plain(Plain::waitingForPhone)),
         {"hourglass", "Not armed: iPhone not on Bluetooth. Open Tarnwick on it."}},
        {"waiting, Bluetooth off",
         armed(lan, X::bluetoothOff, WalkAwayActivity::plain(Plain::waitingForPhone)),
         {"exclamationmark.triangle", "Paused: Bluetooth is off on this Mac"}},
        {"waiting, no Bluetooth access",
         armed(bt, X::bluetoothUnavailable, WalkAwayActivity::plain(Plain::waitingForPhone)),
         {"exclamationmark.triangle", "Paused: Tarnwick has no Bluetooth access"}},
        {"counting down, Bluetooth off",
         armed(bt, X::bluetoothOff, countdown),
         {"timer", "Bluetooth off · locking in 1:02:05"}},
        {"counting down with hours", armed(bt, X::away, countdown), {"timer", "iPhone away · locking in 1:02:05"}},
        {"held",
         armed(bt, X::away, WalkAwayActivity::plain(Plain::heldByActivity)),
         {"keyboard", "iPhone away · locks when you stop typing"}},
        {"recording a spot", calibrating, {"pause.circle", "Paused while calibrating"}},
        {"walking to the spot", walking, {"pause.circle", "Paused while calibrating"}},
        {"paused while locked",
         armed(bt, X::near, WalkAwayActivity::plain(Plain::paused)),
         {"pause.circle", "When your iPhone is about 3–5 m away"}},
    };
    for (const auto& c : cases) EXPECT_EQ(Ph::walkAwayStatus(c.s, now), c.line) << c.name;
}

}  // namespace
}  // namespace tarnwick
