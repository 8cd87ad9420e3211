#include <gtest/gtest.h>

#include "Companion/CompanionError.h"

using namespace tarnwick;
using E = CompanionError;

TEST(CompanionError, ComparesCaseAndPayload) {
    EXPECT_EQ(E::sequenceViolation(4, 6), E::sequenceViolation(4, 6));
    EXPECT_NE(E::sequenceViolation(4, 6), E::sequenceViolation(4, 7));
    EXPECT_NE(E::sequenceViolation(4, 6), E::sequenceViolation(5, 6));
    EXPECT_NE(E::frameTooLarge(70000), E::frameTooLarge(70001));
    EXPECT_EQ(E::handshakeFailed(), E::handshakeFailed());
    EXPECT_NE(E::handshakeFailed(), E::wrongPeer());
    // Same values under different cases are different errors.
    EXPECT_NE(E::versionMismatch(2), E::invitationUnsupportedVersion(2));
    EXPECT_NE(E::refusedByPeer(LinkRefusal::busy), E::refusedByPeer(LinkRefusal::unpaired));

    const auto e = E::inboxOverflow(256, 4194400);
    ASSERT_NE(e.payload<E::InboxOverflow>(), nullptr);
    EXPECT_EQ(e.payload<E::InboxOverflow>()->bytes, 4194400);
    EXPECT_EQ(E::timedOut().payload<E::InboxOverflow>(), nullptr);
}

TEST(CompanionError, LogTextNamesTheCaseAndItsValues) {
    const std::pair<E, const char*> cases[] = {
        {E::sequenceViolation(4, 6), "sequenceViolation(expected: 4, got: 6)"},
        {E::frameTooLarge(70000), "frameTooLarge(70000)"},
        {E::refusedByPeer(LinkRefusal::busy), "refusedByPeer(TarnwickKit.LinkRefusal.busy)"},
        {E::inboxOverflow(256, 4194400), "inboxOverflow(frames: 256, bytes: 4194400)"},
        {E::unlockSignalTooWeak(-80, -75), "unlockSignalTooWeak(rssi: -80, threshold: -75)"},
        {E::messageNotAllowed(MessageKind::unlockRequest), "messageNotAllowed(TarnwickKit.Message.Kind.unlockRequest)"},
        {E::invitationUnsupportedVersion(2), "invitationUnsupportedVersion(2)"},
        {E::versionMismatch(3), "versionMismatch(3)"},
        {E::keychain(-25300), "keychain(-25300)"},
        {E::handshakeFailed(), "handshakeFailed"},
        {E::randomFailed(), "randomFailed"},
    };
    for (const auto& [error, text] : cases) EXPECT_STREQ(error.what(), text);
}

TEST(CompanionError, MapsToTheUnlockRefusal) {
    const std::pair<E, UnlockRefusal> cases[] = {
        {E::unlockSignalTooWeak(-80, -75), UnlockRefusal::tooFar},
        {E::unlockWrongTransport(), UnlockRefusal::needsBluetooth},
        {E::unlockNotLocked(), UnlockRefusal::notLocked},
        {E::unlockUnknownChallenge(), UnlockRefusal::expired},
        {E::unlockChallengeReused(), UnlockRefusal::expired},
        {E::unlockChallengeStale(), UnlockRefusal::expired},
        {E::unlockWrongSession(), UnlockRefusal::expired},
        {E::unlockSignatureInvalid(), UnlockRefusal::rePairRequired},
        {E::unlockKeyInvalidated(), UnlockRefusal::rePairRequired},
        {E::handshakeFailed(), UnlockRefusal::refused},
        {E::timedOut(), UnlockRefusal::refused},
        {E::sequenceViolation(1, 2), UnlockRefusal::refused},
        {E::keyGenerationFailed(), UnlockRefusal::refused},
    };
    for (const auto& [error, refusal] : cases) EXPECT_EQ(error.unlockRefusal(), refusal) << error.what();
}
