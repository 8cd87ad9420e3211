// The phone's input on its way to the engine: admission and its log lines,
// motion spread over frames yet never overtaking a click, late batches losing
// only motion, nothing posted while locked, and the focus reports.
#include <gtest/gtest.h>

#include <fstream>

#include "Controls/RemoteInputController.h"
#include "Logging/AppLog.h"
#include "TempDataHome.h"
#include "memory/MemoryRemoteInputEngine.h"
#include "memory/MemoryTextFocusSource.h"

namespace tarnwick {
namespace {

using Posted = MemoryRemoteInputEngine::Posted;

PointerEvent mv(double x, double y) {
    return {PointerEvent::Move{x, y}};
}
PointerEvent press(bool down) {
    return {PointerEvent::Button{PointerButton::left, down, 1}};
}
PointerEvent sc(double y, ScrollPhase p) {
    return {PointerEvent::Scroll{0, y, p}};
}

class RemoteInputControllerTest : public test::TempDataHome {
protected:
    void SetUp() override {
        TempDataHome::SetUp();
        engine.available = true;
        RemoteInputController::Options o;
        o.uptime = [this] { return clock; };
        o.naturalScrolling = [] { return false; };
        o.refreshRate = [] { return 120.0; };
        o.focus = &focus;
        controller = std::make_unique<RemoteInputController>(engine, o);
        controller->isLocked = [this] { return locked; };
        controller->publishFocus = [this](const TextInputFocus& f) { published.push_back(f); };
    }
    void TearDown() override {
        controller.reset();
        TempDataHome::TearDown();
    }

    // Frames every 1/120 s until `until`.
    void runFrames(double until) {
        while (clock < until) {
            clock += 1.0 / 120;
            controller->frame(clock);
        }
    }
    // The posted moves summed, and the other events in order.
    std::pair<PointerEvent::Move, std::vector<Posted>> split() const {
        PointerEvent::Move sum{0, 0};
        std::vector<Posted> rest;
        for (const auto& p : engine.posted) {
            const auto* e = std::get_if<PointerEvent>(&p);
            const auto* m = e ? std::get_if<PointerEvent::Move>(&e->value) : nullptr;
            if (m) {
                sum.dx += m->dx;
                sum.dy += m->dy;
            } else {
                rest.push_back(p);
            }
        }
        return {sum, rest};
    }
    static std::vector<std::string> logLines() {
        std::vector<std::string> out;
        std::ifstream in(AppLog::fileURL());
        for (std::string line; std::getline(in, line);) {
            auto pos = line.find("] ");
            out.push_back(pos == std::string::npos ? line : line.substr(pos + 2));
        }
        return out;
    }

    MemoryRemoteInputEngine engine;
    MemoryTextFocusSource focus;
    std::unique_ptr<RemoteInputController> controller;
    double clock = 1000;
    bool locked = false;
    std::vector<TextInputFocus> published;
};

TEST_F(RemoteInputControllerTest, BeforeTheLockTestIsInstalledEverythingIsRefused) {
    RemoteInputController::Options o;
    o.uptime = [this] { return clock; };
    RemoteInputController fresh(engine, o);
    fresh.handle(PointerInput{1, {press(true)}});
    fresh.handle(KeyboardInput{{KeyEvent{KeyEvent::Text{"x"}}}});
    EXPECT_TRUE(engine.posted.empty());
    EXPECT_EQ(logLines(), (std::vector<std::string>{"companion: trackpad input refused: locked"}));
}

TEST_F(RemoteInputControllerTest, MotionIsSpreadOverFramesAndFlushedBeforeAClick) {
    controller->handle(PointerInput{1000, {mv(30, -12)}});
    EXPECT_TRUE(controller->clockRunning());
    runFrames(clock + 0.012);  // past the playout delay: some motion posted, some held
    controller->handle(PointerInput{1016, {mv(10, 0), press(true), mv(5, 5), press(false)}});
    runFrames(clock + 0.2);
    auto [sum, rest] = split();
    EXPECT_DOUBLE_EQ(sum.dx, 45);
    EXPECT_DOUBLE_EQ(sum.dy, -7);
    // Before the press, every bit of the 40 points received before it.
    double before = 0;
    for (const auto& p : engine.posted) {
        const auto& e = std::get<PointerEvent>(p);
        if (std::holds_alternative<PointerEvent::Button>(e.value)) break;
        before += std::get<PointerEvent::Move>(e.value).dx;
    }
    EXPECT_DOUBLE_EQ(before, 40);
    EXPECT_EQ(rest, (std::vector<Posted>{press(true), press(false)}));
    EXPECT_FALSE(engine.naturalScrolling) << "the desktop's setting is copied in";

    // Nothing pending: the clock stops after half a second of idle frames.
    runFrames(clock + 0.6);
    EXPECT_FALSE(controller->clockRunning());
}

TEST_F(RemoteInputControllerTest, ScrollPhasesNeverMixAndALateBatchLosesOnlyMotion) {
    controller->handle(PointerInput{1000, {sc(4, ScrollPhase::changed)}});
    runFrames(clock + 0.009);
    controller->handle(PointerInput{1009, {sc(6, ScrollPhase::momentum), sc(2, ScrollPhase::momentum)}});
    runFrames(clock + 0.3);
    double changed = 0, momentum = 0;
    bool sawMomentumFirst = false;
    for (const auto& p : engine.posted) {
        const auto& s = std::get<PointerEvent::Scroll>(std::get<PointerEvent>(p).value);
        (s.phase == ScrollPhase::changed ? changed : momentum) += s.dy;
        if (s.phase == ScrollPhase::momentum && changed < 4) sawMomentumFirst = true;
    }
    EXPECT_DOUBLE_EQ(changed, 4);
    EXPECT_DOUBLE_EQ(momentum, 8);
    EXPECT_FALSE(sawMomentumFirst);

    engine.posted.clear();
    // 0.5 s later than the best transit: the clicks stay, the motion goes.
    controller->handle(PointerInput{800, {mv(50, 0), press(true), press(false)}});
    runFrames(clock + 0.3);
    EXPECT_EQ(engine.posted, (std::vector<Posted>{press(true), press(false)}));
}

TEST_F(RemoteInputControllerTest, NothingIsPostedWhileLockedAndHeldButtonsAreReleased) {
    controller->handle(PointerInput{1000, {press(true), mv(5, 0)}});
    runFrames(clock + 0.05);
    ASSERT_TRUE(engine.holdsButton());
    engine.posted.clear();

    locked = true;
    controller->handle(PointerInput{1100, {mv(1, 1), press(false)}});
    controller->handle(PointerInput{1110, {press(true)}});
    controller->handle(KeyboardInput{{KeyEvent{KeyEvent::Text{"hunter2"}}}});
    runFrames(clock + 0.1);
    EXPECT_EQ(engine.posted, (std::vector<Posted>{MemoryRemoteInputEngine::Released{}}));
    EXPECT_FALSE(controller->clockRunning());
    const auto lines = logLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "companion: trackpad input refused: locked"), 1);

    // Locked between a batch's arrival and its play: nothing more is posted.
    locked = false;
    engine.posted.clear();
    controller->handle(PointerInput{5000, {mv(3, 0), press(true)}});
    controller->lockStateChanged(true);
    locked = true;
    runFrames(clock + 0.1);
    EXPECT_TRUE(engine.posted.empty());
    EXPECT_EQ(logLines().back(), "companion: trackpad input allowed");
}

TEST_F(RemoteInputControllerTest, KeyboardBatchesAreCleanedAndTypedInOrder) {
    controller->handle(KeyboardInput{{KeyEvent{KeyEvent::Text{"a\x07"
                                                              "b"}},
                                      KeyEvent{KeyEvent::Shortcut{"cv", KeyModifiers::command()}}}});
    EXPECT_EQ(engine.posted, (std::vector<Posted>{KeyEvent{KeyEvent::Text{"ab"}},
                                                  KeyEvent{KeyEvent::Shortcut{"c", KeyModifiers::command()}}}));
    EXPECT_FALSE(controller->clockRunning()) << "keyboard input bypasses the frame clock";
}

TEST_F(RemoteInputControllerTest, FocusIsReportedWhileTheTrackpadIsOpenAndUnlocked) {
    const TextInputFocus field{true, false, "Editor"}, password{true, true, "Editor"};
    focus.deliver(field);
    EXPECT_FALSE(focus.isRunning());
    controller->setTrackpadActive(true);
    EXPECT_TRUE(focus.isRunning());
    focus.deliver(field);
    clock += 0.25;
    focus.deliver(password);
    clock += 0.25;
    focus.deliver(TextInputFocus::unfocused());
    clock += 0.25;
    focus.deliver(TextInputFocus::unfocused());
    clock += 0.25;
    focus.deliver(TextInputFocus::unfocused());
    EXPECT_EQ(published, (std::vector<TextInputFocus>{field, password, TextInputFocus::unfocused()}));
    focus.deliver(field);
    controller->setTrackpadActive(false);
    EXPECT_FALSE(focus.isRunning());
    EXPECT_EQ(published.back(), TextInputFocus::unfocused()) << "closing tells the phone at once";
    EXPECT_EQ(published.size(), 5u);
    const auto lines = logLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "companion: text focus password field"), lines.end());
}

}  // namespace
}  // namespace tarnwick
