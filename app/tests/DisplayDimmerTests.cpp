#include <gtest/gtest.h>

#include <QTest>
#include <fstream>

#include "Controls/DimLogic.h"
#include "Controls/DisplayDimmer.h"
#include "Logging/AppLog.h"
#include "ProcessRunner.h"
#include "Storage/SupportFolder.h"
#include "TempDataHome.h"
#include "ChildProcesses.h"
#include "QtTestApplication.h"
#include "TempFolder.h"
#include "linux/X11GammaDisplays.h"
#include "memory/MemoryDefaults.h"
#include "memory/MemoryGammaDisplays.h"
#include "memory/MemorySystemWake.h"

namespace tarnwick::test {
namespace {

using Ramp = GammaDisplays::Ramp;
using namespace std::chrono_literals;

Ramp ramp(std::vector<std::uint16_t> v) {
    return {v, v, v};
}
const Ramp kOwn = {{0, 30000, 60000}, {0, 20000, 50000}, {100, 32000, 65535}};

TEST(DimLogic, FadeLevelsEaseOutAndEndAtTheTarget) {
    auto down = DimLogic::fadeLevels(1, 0, 12);
    const float expected[] = {0.840f, 0.694f, 0.563f, 0.444f, 0.340f, 0.250f,
                              0.174f, 0.111f, 0.063f, 0.028f, 0.007f, 0.0f};
    ASSERT_EQ(down.size(), 12u);
    for (int i = 0; i < 12; ++i) EXPECT_NEAR(down[i], expected[i], 0.001f) << i;
    EXPECT_EQ(down.back(), 0.0f);
    EXPECT_EQ(DimLogic::fadeLevels(0.25f, 1, 12).back(), 1.0f);
    EXPECT_EQ(DimLogic::fadeLevels(0.5f, 1, 0), std::vector<float>{1.0f});
}

class DisplayDimmerTest : public TempDataHome {
protected:
    void SetUp() override {
        TempDataHome::SetUp();
        gamma.ramps[1] = kOwn;
        gamma.ramps[2] = ramp({0, 65535});
    }
    std::unique_ptr<DisplayDimmer> make(std::chrono::milliseconds step = 5ms) {
        DisplayDimmer::Options o;
        o.now = [this] { return now; };
        o.fadeStep = step;
        o.inputPoll = 5ms;
        auto d = std::make_unique<DisplayDimmer>(defaults, gamma, wake, o);
        d->start();
        return d;
    }
    bool marked() const { return defaults.boolValue(DisplayDimmer::kDimmedKey).has_value(); }
    std::filesystem::path originalsFile() const { return SupportFolder::path() / "display-gamma.json"; }
    static int logCount(const std::string& text) {
        std::ifstream in(AppLog::fileURL());
        int n = 0;
        for (std::string line; std::getline(in, line);) n += line.ends_with("] " + text);
        return n;
    }
    bool black(std::uint32_t id) {
        return gamma.ramps[id] == ramp(std::vector<std::uint16_t>(gamma.ramps[id].red.size(), 0));
    }

    MemoryDefaults defaults;
    MemoryGammaDisplays gamma;
    MemorySystemWake wake;
    DisplayDimmer::Clock::time_point now{};
};

TEST_F(DisplayDimmerTest, FadesToBlackAndBackToTheDisplaysOwnRamps) {
    auto dimmer = make();
    int changes = 0;
    dimmer->onChange = [&] { ++changes; };
    EXPECT_TRUE(dimmer->setDimmed(true));
    EXPECT_TRUE(dimmer->setDimmed(true));  // already dimmed: nothing
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(logCount("display: dim"), 1);
    // Marked, and the originals on disk (0600), before the screens got darker.
    EXPECT_TRUE(marked());
    EXPECT_EQ(modeOf(originalsFile()), 0600u);
    EXPECT_LT(dimmer->currentLevel(), 1.0f);

    ASSERT_TRUE(QTest::qWaitFor([&] { return dimmer->currentLevel() == 0.0f && !dimmer->isFading(); }, 5000));
    EXPECT_TRUE(black(1));
    EXPECT_TRUE(black(2));

    EXPECT_TRUE(dimmer->setDimmed(false));
    EXPECT_EQ(logCount("display: restore"), 1);
    // The marker stays until the screens are whole again.
    EXPECT_TRUE(marked());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dimmer->isFading(); }, 5000));
    EXPECT_EQ(gamma.ramps[1], kOwn);
    EXPECT_EQ(gamma.ramps[2], ramp({0, 65535}));
    EXPECT_FALSE(marked());
    EXPECT_FALSE(std::filesystem::exists(originalsFile()));
    EXPECT_EQ(changes, 2);
}

TEST_F(DisplayDimmerTest, ReversingMidFadeContinuesFromTheLevelReached) {
    auto dimmer = make(1h);  // only the first step of each fade happens by itself
    dimmer->setDimmed(true);
    const float reached = dimmer->currentLevel();
    EXPECT_NEAR(reached, 0.840f, 0.001f);
    dimmer->setDimmed(false);
    EXPECT_GT(dimmer->currentLevel(), reached);
    EXPECT_LT(dimmer->currentLevel(), 1.0f);
    // Dimming again half-way keeps the originals taken before, not the scaled ramps.
    dimmer->setDimmed(true);
    dimmer->restore();
    EXPECT_EQ(gamma.ramps[1], kOwn);
    EXPECT_FALSE(marked());
}

TEST_F(DisplayDimmerTest, KeysAndClicksUndimOnlyAfterTheFirstMoments) {
    auto dimmer = make();
    dimmer->setDimmed(true);
    now += 1s;
    gamma.pending.input = true;
    QTest::qWait(50);
    EXPECT_TRUE(dimmer->isDimmed());
    now += 1s;
    gamma.pending.input = true;
    EXPECT_TRUE(QTest::qWaitFor([&] { return !dimmer->isDimmed(); }, 5000));
    EXPECT_EQ(logCount("display: input on the Mac, restoring"), 1);
}

TEST_F(DisplayDimmerTest, WakingFromSleepUndims) {
    auto dimmer = make();
    dimmer->setDimmed(true);
    wake.wake();
    EXPECT_FALSE(dimmer->isDimmed());
    dimmer.reset();
    wake.wake();  // nobody listens any more
}

TEST_F(DisplayDimmerTest, ADisplayAddedWhileDarkIsDarkenedAtOnce) {
    auto dimmer = make();
    dimmer->setDimmed(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dimmer->isFading(); }, 5000));
    gamma.ramps[3] = ramp({0, 40000, 65535});
    gamma.pending.screensChanged = true;
    EXPECT_TRUE(QTest::qWaitFor([&] { return black(3); }, 5000));
    EXPECT_TRUE(black(1));
    dimmer->setDimmed(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dimmer->isFading(); }, 5000));
    EXPECT_EQ(gamma.ramps[3], ramp({0, 40000, 65535}));
    EXPECT_EQ(gamma.ramps[1], kOwn);
}

TEST_F(DisplayDimmerTest, AStartAfterAKillRepairsTheScreens) {
    struct Case {
        const char* when;
        std::function<void(DisplayDimmer&)> act;
    } cases[] = {
        {"while dimming", [](DisplayDimmer& d) { d.setDimmed(true); }},
        {"dimmed",
         [](DisplayDimmer& d) {
             d.setDimmed(true);
             ASSERT_TRUE(QTest::qWaitFor([&] { return !d.isFading(); }, 5000));
         }},
        {"while undimming",
         [](DisplayDimmer& d) {
             d.setDimmed(true);
             ASSERT_TRUE(QTest::qWaitFor([&] { return !d.isFading(); }, 5000));
             d.setDimmed(false);
         }},
    };
    for (const auto& c : cases) {
        {
            auto dimmer = make();
            c.act(*dimmer);
            EXPECT_NE(gamma.ramps[1], kOwn) << c.when;
            // Killed: nothing of the dimmer runs again.
        }
        EXPECT_TRUE(marked()) << c.when;
        const int before = logCount("display: restoring gamma left dimmed by a previous run");
        auto next = make();
        EXPECT_EQ(logCount("display: restoring gamma left dimmed by a previous run"), before + 1) << c.when;
        EXPECT_EQ(gamma.ramps[1], kOwn) << c.when;
        EXPECT_EQ(gamma.ramps[2], ramp({0, 65535})) << c.when;
        EXPECT_FALSE(marked()) << c.when;
        EXPECT_FALSE(std::filesystem::exists(originalsFile())) << c.when;
    }
}

TEST_F(DisplayDimmerTest, ABlackRampIsNeverTakenForTheDisplaysOwn) {
    gamma.ramps[1] = ramp({0, 0, 0});
    auto dimmer = make();
    dimmer->setDimmed(true);
    dimmer->restore();
    EXPECT_EQ(gamma.ramps[1], ramp({0, 32767, 65535}));

    // A marker without a readable record: straight ramps rather than dark screens.
    gamma.ramps[1] = ramp({0, 0, 0});
    defaults.setBool(DisplayDimmer::kDimmedKey, true);
    put(originalsFile(), "{not json");
    make();
    EXPECT_EQ(gamma.ramps[1], ramp({0, 32767, 65535}));
}

TEST_F(DisplayDimmerTest, WithoutAGammaRampNothingCanBeDimmed) {
    gamma.ramps = {{7, Ramp{}}};
    auto dimmer = make();
    int changes = 0;
    dimmer->onChange = [&] { ++changes; };
    EXPECT_FALSE(dimmer->setDimmed(true));
    EXPECT_FALSE(dimmer->isDimmed());
    EXPECT_FALSE(marked());
    EXPECT_EQ(changes, 0);
}

TEST_F(DisplayDimmerTest, DimsTheXServersCrtcsAndHearsKeysButNotMotion) {
    VirtualDisplay x;
    ASSERT_TRUE(x.start());
    X11GammaDisplays displays(x.name().c_str());
    ASSERT_TRUE(displays.isAvailable());
    auto ids = displays.displays();
    ASSERT_FALSE(ids.empty());
    DisplayDimmer::Options o;
    o.fadeStep = 5ms;
    DisplayDimmer dimmer(defaults, displays, wake, o);
    dimmer.start();
    auto own = displays.read(ids.front());
    if (own) {
        // The virtual server starts with black ramps of its own; give it a real one.
        for (std::size_t i = 0; i < own->red.size(); ++i) {
            own->red[i] = static_cast<std::uint16_t>(i * 200);
            own->green[i] = static_cast<std::uint16_t>(i * 150);
            own->blue[i] = static_cast<std::uint16_t>(i * 100 + 7);
        }
        ASSERT_TRUE(displays.write(ids.front(), *own));
        ASSERT_EQ(displays.read(ids.front()), own);
    }
    if (!own) {
        // A server without gamma ramps: nothing can be dimmed, and it says so.
        EXPECT_FALSE(dimmer.setDimmed(true));
        EXPECT_FALSE(marked());
    } else {
        EXPECT_TRUE(dimmer.setDimmed(true));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !dimmer.isFading(); }, 5000));
        auto dark = displays.read(ids.front());
        ASSERT_TRUE(dark);
        EXPECT_EQ(*dark, ramp(std::vector<std::uint16_t>(own->red.size(), 0)));
        dimmer.restore();
        EXPECT_EQ(displays.read(ids.front()), own);
    }

    auto xdotool = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"DISPLAY=" + x.name(), "xdotool"});
        return ProcessRunner::run("/usr/bin/env", args, 10).status;
    };
    // Not dimmed: the connection is not told of keys at all, so however many
    // come, nothing waits on it to be read.
    std::vector<std::string> keys{"key", "--delay", "0"};
    keys.insert(keys.end(), 2000, "a");
    ASSERT_EQ(xdotool(keys), 0);
    EXPECT_EQ(displays.backlog(), 0);
    EXPECT_FALSE(displays.poll().input);
    if (own) {
        // Back to full brightness after a dim, it stops listening again.
        ASSERT_TRUE(dimmer.setDimmed(true));
        dimmer.restore();
        ASSERT_EQ(xdotool(keys), 0);
        EXPECT_EQ(displays.backlog(), 0);
    }

    displays.listenForInput(true);
    displays.poll();
    ASSERT_EQ(xdotool({"mousemove", "17", "23"}), 0);
    EXPECT_FALSE(displays.poll().input);
    ASSERT_EQ(xdotool({"key", "a"}), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return displays.poll().input; }, 5000));
    ASSERT_EQ(xdotool({"click", "4"}), 0);  // a scroll
    EXPECT_TRUE(QTest::qWaitFor([&] { return displays.poll().input; }, 5000));
}

}  // namespace
}  // namespace tarnwick::test
