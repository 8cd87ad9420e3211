#include <gtest/gtest.h>

#include "LockPresentationPolicy.h"

using namespace tarnwick;
using namespace tarnwick::LockPresentationPolicy;

namespace {
constexpr PresentationOptions kRequired = 0x1EA;
}

TEST(LockPresentationPolicy, ReassertsFromState) {
    struct Case {
        const char* what;
        bool locked, active;
        PresentationOptions activeOptions;
        std::optional<LockReassertReason> expected;
    };
    const Case cases[] = {
        {"not locked", false, false, 0, std::nullopt},
        {"not locked, options dropped", false, true, 0x1E8, std::nullopt},
        {"intact", true, true, 0x1EA, std::nullopt},
        {"intact with an extra option", true, true, 0x1EB, std::nullopt},
        {"one required option missing", true, true, 0x1E8, LockReassertReason::presentationOptionsDropped},
        {"no options at all", true, true, 0, LockReassertReason::presentationOptionsDropped},
        {"inactive, options intact", true, false, 0x1EA, LockReassertReason::lockAppInactive},
        {"inactive, options dropped", true, false, 0, LockReassertReason::lockAppInactive},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reassertReason(c.locked, c.active, c.activeOptions, kRequired), c.expected) << c.what;
}

TEST(LockPresentationPolicy, ReassertsWhenAnotherProcessIsActivated) {
    struct Case {
        bool locked;
        std::optional<ProcessId> activated;
        std::optional<LockReassertReason> expected;
    };
    const Case cases[] = {
        {false, 8, std::nullopt},
        {false, std::nullopt, std::nullopt},
        {true, std::nullopt, std::nullopt},
        {true, 7, std::nullopt},
        {true, 8, LockReassertReason::otherAppActivated},
        {true, 0, LockReassertReason::otherAppActivated},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reassertReason(c.locked, c.activated, 7), c.expected) << c.locked << " " << c.activated.value_or(-1);
}

TEST(LockReassertReason, RawTextsRoundTripAndNothingElseParses) {
    const std::pair<LockReassertReason, std::string_view> table[] = {
        {LockReassertReason::otherAppActivated, "otherAppActivated"},
        {LockReassertReason::lockAppInactive, "lockAppInactive"},
        {LockReassertReason::presentationOptionsDropped, "presentationOptionsDropped"},
    };
    for (const auto& [reason, text] : table) {
        EXPECT_EQ(rawValue(reason), text);
        EXPECT_EQ(lockReassertReasonFromRaw(text), reason);
    }
    for (std::string_view bad : {"", "OtherAppActivated", "lockAppInactive ", "presentation"})
        EXPECT_EQ(lockReassertReasonFromRaw(bad), std::nullopt) << bad;
}
