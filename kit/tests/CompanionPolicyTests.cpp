// Which end acts on which message: every kind over both transports, locked
// and unlocked, plus the actions a locked desktop must not carry out.
#include <gtest/gtest.h>

#include <map>

#include "Companion/CompanionPolicy.h"

using namespace tarnwick;

namespace {

Message sample(MessageKind kind) {
    switch (kind) {
        case MessageKind::hello:
            return Hello{};
        case MessageKind::status:
            return Status{};
        case MessageKind::lock:
            return Lock{};
        case MessageKind::unlockRequest:
            return UnlockRequest{};
        case MessageKind::unlockChallenge:
            return UnlockChallenge{};
        case MessageKind::unlockResponse:
            return UnlockResponse{};
        case MessageKind::unlockResult:
            return UnlockResult{};
        case MessageKind::unpair:
            return Unpair{};
        case MessageKind::agentEvent:
            return AgentEvent{};
        case MessageKind::agentDecision:
            return AgentDecision{};
        case MessageKind::action:
            return Action{Action::Volume{0.5}};
        case MessageKind::alert:
            return Alert{};
        case MessageKind::intruderPhoto:
            return IntruderPhoto{};
        case MessageKind::proximityProbe:
            return ProximityProbe{};
        case MessageKind::proximityReport:
            return ProximityReport{};
        case MessageKind::appIcon:
            return AppIcon{};
        case MessageKind::appIconRequest:
            return AppIconRequest{};
        case MessageKind::actionResult:
            return ActionResult{};
        case MessageKind::pointer:
            return PointerInput{};
        case MessageKind::keyboard:
            return KeyboardInput{};
        case MessageKind::trackpadSession:
            return TrackpadSession{};
        case MessageKind::textInputFocus:
            return TextInputFocus{};
    }
    return Unpair{};
}

// Expected answers, written out as a grid: bluetooth/unlocked,
// bluetooth/locked, network/unlocked, network/locked for the desktop;
// bluetooth, network for the phone. 1 accepts, 0 refuses.
struct Row {
    MessageKind kind;
    int mac[4];
    int phone[2];
};

constexpr Row kGrid[] = {
    {MessageKind::hello, {1, 1, 1, 1}, {1, 1}},
    {MessageKind::status, {0, 0, 0, 0}, {1, 1}},
    {MessageKind::lock, {1, 1, 1, 1}, {0, 0}},
    {MessageKind::unlockRequest, {0, 1, 0, 0}, {0, 0}},
    {MessageKind::unlockChallenge, {0, 0, 0, 0}, {1, 0}},
    {MessageKind::unlockResponse, {0, 1, 0, 0}, {0, 0}},
    {MessageKind::unlockResult, {0, 0, 0, 0}, {1, 1}},
    {MessageKind::unpair, {1, 1, 1, 1}, {1, 1}},
    {MessageKind::agentEvent, {0, 0, 0, 0}, {1, 1}},
    {MessageKind::agentDecision, {1, 1, 1, 1}, {0, 0}},
    {MessageKind::action, {1, 1, 1, 1}, {0, 0}},  // a volume change: allowed while locked
    {MessageKind::alert, {0, 0, 0, 0}, {1, 1}},
    {MessageKind::intruderPhoto, {0, 0, 0, 0}, {1, 1}},
    {MessageKind::proximityProbe, {0, 0, 0, 0}, {1, 0}},
    {MessageKind::proximityReport, {1, 1, 0, 0}, {0, 0}},
    {MessageKind::appIcon, {0, 0, 0, 0}, {1, 1}},
    {MessageKind::appIconRequest, {1, 1, 1, 1}, {0, 0}},
    {MessageKind::actionResult, {0, 0, 0, 0}, {1, 1}},
    {MessageKind::pointer, {1, 0, 1, 0}, {0, 0}},
    {MessageKind::keyboard, {1, 0, 1, 0}, {0, 0}},
    {MessageKind::trackpadSession, {1, 0, 1, 0}, {0, 0}},
    {MessageKind::textInputFocus, {0, 0, 0, 0}, {1, 1}},
};

}  // namespace

TEST(CompanionPolicy, EveryKindOverBothTransportsLockedAndUnlocked) {
    ASSERT_EQ(std::size(kGrid), kAllMessageKinds.size());
    const TransportKind transports[] = {TransportKind::bluetooth, TransportKind::localNetwork};
    for (const Row& row : kGrid) {
        const Message m = sample(row.kind);
        ASSERT_EQ(m.kind(), row.kind);
        const char* name = kMessageKindTexts.text(row.kind);
        for (int t = 0; t < 2; ++t) {
            for (int locked = 0; locked < 2; ++locked)
                EXPECT_EQ(CompanionPolicy::macAccepts(m, transports[t], locked), row.mac[t * 2 + locked] == 1)
                    << name << " transport " << t << " locked " << locked;
            EXPECT_EQ(CompanionPolicy::phoneAccepts(m, transports[t]), row.phone[t] == 1) << name << " transport " << t;
        }
    }
}

TEST(CompanionPolicy, ALockedDesktopRefusesActionsThatReachPastTheLockScreen) {
    using A = Action;
    const std::pair<Action, bool> actions[] = {
        {A{A::Volume{0.3}}, true},
        {A{A::Mute{true}}, true},
        {A{A::OutputDevice{"speakers"}}, true},
        {A{A::DimDisplay{true}}, true},
        {A{A::KeepAwake{KeepAwakeCommand::cancelSleep()}}, true},
        {A{A::Display{0.8}}, false},
        {A{A::Caffeinate{true, std::nullopt}}, false},
        {A{A::Caffeinate{false, std::nullopt}}, false},
        {A{A::OpenApp{"org.example.Terminal"}}, false},
        {A{A::RunShortcut{"Wipe"}}, false},
        {A{A::KeepAwake{KeepAwakeCommand::start(KeepAwakeMode::indefinite())}}, false},
        {A{A::KeepAwake{KeepAwakeCommand::stop()}}, false},
        {A{A::KeepAwake{KeepAwakeCommand::setLidClosed(true)}}, false},
        {A{A::KeepAwake{KeepAwakeCommand::setSleepWhenDone(true)}}, false},
    };
    for (const auto transport : {TransportKind::bluetooth, TransportKind::localNetwork}) {
        for (const auto& [action, whileLocked] : actions) {
            const std::string text = cjson::encode(action);
            EXPECT_EQ(CompanionPolicy::macAccepts(action, transport, true), whileLocked) << text;
            EXPECT_TRUE(CompanionPolicy::macAccepts(action, transport, false)) << text;
            EXPECT_FALSE(CompanionPolicy::phoneAccepts(action, transport)) << text;
        }
    }
}
