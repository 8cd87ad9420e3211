#include <gtest/gtest.h>

#include "Lock/LockSession.h"

namespace tarnwick {
namespace {

using Kind = LockSession::CheckOutcome::Kind;

LockSession::CheckOutcome fail(LockSession& s) {
    EXPECT_TRUE(s.beginCheck("wrong"));
    return s.finishCheck(CredentialMatch::none);
}

TEST(LockSession, LockoutGrowsFromTheThirdFailureAndCapsAtOneMinute) {
    const std::pair<int, std::optional<int>> table[] = {{0, std::nullopt}, {1, std::nullopt}, {2, std::nullopt},
                                                        {3, 5},           {4, 10},           {5, 20},
                                                        {6, 40},          {7, 60},           {8, 60},
                                                        {1000, 60}};
    for (const auto& [failures, seconds] : table) EXPECT_EQ(LockSession::lockoutSeconds(failures), seconds) << failures;
}

TEST(LockSession, TwoWrongGuessesThenALockoutThatCountsDown) {
    LockSession s;
    s.begin();
    for (int i = 1; i <= 2; ++i) {
        const auto out = fail(s);
        EXPECT_EQ(out.kind, Kind::incorrect);
        EXPECT_EQ(out.attempt, i);
        EXPECT_EQ(s.lastStatus(), (LockStatusMessage{"Incorrect — try again.", LockStatusTone::error}));
        EXPECT_TRUE(s.inputEnabled());
    }
    const auto third = fail(s);
    EXPECT_EQ(third.kind, Kind::lockout);
    EXPECT_EQ(third.lockoutSeconds, 5);
    EXPECT_FALSE(s.inputEnabled());
    EXPECT_FALSE(s.beginCheck("right")) << "no guesses during a lockout";
    EXPECT_FALSE(s.mayUnlockFromPhone());
    for (int left = 5; left >= 1; --left) {
        EXPECT_EQ(s.lastStatus().text, "Too many attempts. Try again in " + std::to_string(left) + "s.");
        EXPECT_EQ(s.tickLockout(), left == 1);
    }
    EXPECT_EQ(s.lastStatus(), (LockStatusMessage{"", LockStatusTone::error}));
    EXPECT_TRUE(s.inputEnabled());
    EXPECT_TRUE(s.mayUnlockFromPhone());
    // The end of a lockout does not forgive: the next failure locks out again at once, for longer.
    EXPECT_EQ(fail(s).lockoutSeconds, 10);
}

TEST(LockSession, ANewLockForgivesButAnUnlockDoesNot) {
    LockSession s;
    s.begin();
    fail(s);
    fail(s);
    s.end();
    EXPECT_EQ(s.failedAttempts(), 2);
    s.begin();
    EXPECT_EQ(fail(s).kind, Kind::incorrect);
    EXPECT_EQ(s.failedAttempts(), 1);
}

TEST(LockSession, MatchesUnlockAndReportRecovery) {
    LockSession s;
    s.begin();
    ASSERT_TRUE(s.beginCheck("x"));
    EXPECT_EQ(s.finishCheck(CredentialMatch::password).kind, Kind::unlock);
    s.begin();
    ASSERT_TRUE(s.beginCheck("abcde-fghij"));
    const auto out = s.finishCheck(CredentialMatch::recovery);
    EXPECT_EQ(out.kind, Kind::unlock);
    EXPECT_TRUE(out.recoveryUsed);
}

TEST(LockSession, RefusesEmptyOverlappingAndStaleChecks) {
    LockSession s;
    EXPECT_FALSE(s.beginCheck("x")) << "not locked";
    s.begin();
    EXPECT_FALSE(s.beginCheck(""));
    EXPECT_EQ(s.failedAttempts(), 0);
    ASSERT_TRUE(s.beginCheck("a"));
    EXPECT_FALSE(s.beginCheck("b")) << "one check at a time, so guesses cannot outrun the throttle";
    s.end();
    EXPECT_EQ(s.finishCheck(CredentialMatch::password).kind, Kind::ignored) << "a result after the unlock";
    EXPECT_EQ(s.finishCheck(CredentialMatch::none).kind, Kind::ignored);
}

TEST(LockSession, HeldInputIsNotEnabled) {
    LockSession s;
    s.begin();
    s.setInputHeld(true);
    EXPECT_FALSE(s.inputEnabled());
    EXPECT_FALSE(s.beginCheck("x"));
    s.setInputHeld(false);
    EXPECT_TRUE(s.inputEnabled());
}

}  // namespace
}  // namespace tarnwick
