// The phone unlock exchange: the signed bytes, the Mac's challenge book and
// its verification, and the phone's responder. Clocks are injected.

#include <gtest/gtest.h>

#include "Companion/CompanionError.h"
#include "Companion/PhoneUnlock.h"
#include "Companion/UnlockAuthority.h"
#include "Companion/UnlockSignedData.h"
#include "CaughtCompanionError.h"
#include "TestHex.h"

namespace tarnwick {
namespace {

using test::hex;

using test::caught;

// The raw r || s signature in DER, as another encoder would send it.
ByteVector toDer(const ByteVector& raw) {
    const auto integer = [](ByteVector v) {
        while (v.size() > 1 && v[0] == 0 && !(v[1] & 0x80)) v.erase(v.begin());
        if (v[0] & 0x80) v.insert(v.begin(), 0);
        v.insert(v.begin(), static_cast<std::uint8_t>(v.size()));
        v.insert(v.begin(), 0x02);
        return v;
    };
    ByteVector body = integer(ByteVector(raw.begin(), raw.begin() + 32));
    const ByteVector s = integer(ByteVector(raw.begin() + 32, raw.end()));
    body.insert(body.end(), s.begin(), s.end());
    body.insert(body.begin(), static_cast<std::uint8_t>(body.size()));
    body.insert(body.begin(), 0x30);
    return body;
}

struct Unlock : ::testing::Test {
    double uptime = 1000;
    Date wall = dateFromUnixSeconds(1'700'000'000.9);
    Uuid macID = Uuid::random();
    std::shared_ptr<SoftwareSigningKey> signing =
        std::make_shared<SoftwareSigningKey>(crypto::p256::SigningKey::generate());
    PhoneIdentity phone{Uuid::random(), "Pocket", crypto::X25519PrivateKey::generate(), signing};
    PairedPhone pairedPhone{phone.deviceID, "Pocket", phone.transportPublicKeyData(), signing->publicKeyData(), wall};
    PairedMac pairedMac{macID, "Studio", ByteVector(32, 1), "Studio", wall};
    SessionContext session{phone.deviceID, ByteVector(32, 0xB1), TransportKind::bluetooth};
    UnlockAuthority authority = make();

    UnlockAuthority make(double freshness = UnlockAuthority::defaultFreshness) {
        return UnlockAuthority(
            macID, freshness, UnlockAuthority::defaultRSSIThreshold, [this] { return uptime; },
            [this] { return wall; });
    }
    UnlockResponse answer(const UnlockChallenge& c, std::int64_t rssi = -60) {
        return PhoneUnlock::respond(c, phone, pairedMac, session.binding, rssi, wall);
    }
};

TEST_F(Unlock, SignedBytesHaveTheirFixedForm) {
    // Field layout with the worked values: issue time 1,700,000,000 s gives
    // 00 00 01 8B CF E5 68 00 and rssi -60 gives FF FF FF FF FF FF FF C4.
    const ByteVector expected =
        hex("000000125461726E7769636B2D756E6C6F636B2D763100000010001122334455"
            "66778899AABBCCDDEEFF000000100102030405060708090A0B0C0D0E0F100000"
            "0010F0E0D0C0B0A0908070605040302010000000002000010203040506070809"
            "0A0B0C0D0E0F101112131415161718191A1B1C1D1E1F000000080000018BCFE5"
            "680000000020404142434445464748494A4B4C4D4E4F50515253545556575859"
            "5A5B5C5D5E5F00000008FFFFFFFFFFFFFFC4");
    ByteVector nonce(32), binding(32);
    for (std::size_t i = 0; i < 32; ++i) {
        nonce[i] = static_cast<std::uint8_t>(i);
        binding[i] = static_cast<std::uint8_t>(0x40 + i);
    }
    const ByteVector bytes = UnlockSignedData::make(
        *Uuid::parse("00112233-4455-6677-8899-AABBCCDDEEFF"), *Uuid::parse("01020304-0506-0708-090A-0B0C0D0E0F10"),
        *Uuid::parse("F0E0D0C0-B0A0-9080-7060-504030201000"), nonce, dateFromUnixSeconds(1'700'000'000), binding, -60);
    EXPECT_EQ(bytes.size(), 178u);
    EXPECT_EQ(bytes, expected);

    // Milliseconds round to nearest, halves away from zero.
    const auto ms = [](std::int64_t us) {
        return UnlockSignedData::unixMilliseconds(Date{} + std::chrono::microseconds(us));
    };
    EXPECT_EQ(ms(1500), 2);
    EXPECT_EQ(ms(1499), 1);
    EXPECT_EQ(ms(-1500), -2);
    EXPECT_EQ(ms(-1499), -1);
}

TEST_F(Unlock, ChallengeIsDatedInWholeSecondsAndAcceptedOnce) {
    const UnlockChallenge c = authority.issueChallenge(session, true);
    EXPECT_EQ(c.issuedAt, dateFromUnixSeconds(1'700'000'000));
    EXPECT_EQ(c.expiresAt, dateFromUnixSeconds(1'700'000'030));
    EXPECT_EQ(c.macID, macID);
    EXPECT_EQ(c.nonce.size(), 32u);
    EXPECT_EQ(authority.outstandingCount(), 1u);

    const UnlockResponse r = answer(c);
    EXPECT_NO_THROW(authority.verify(r, session, pairedPhone, true));
    EXPECT_EQ(authority.outstandingCount(), 0u);
    EXPECT_EQ(caught([&] { authority.verify(r, session, pairedPhone, true); }),
              CompanionError::unlockChallengeReused());
}

TEST_F(Unlock, EveryRefusalUsesTheChallengeUp) {
    const auto otherSigner = crypto::p256::SigningKey::generate();
    struct Case {
        const char* what;
        std::function<void(Unlock&, UnlockResponse&, SessionContext&, PairedPhone&, bool&)> change;
        CompanionError error;
    };
    const std::vector<Case> cases = {
        {"other session of the phone", [](auto&, auto&, SessionContext& s, auto&, auto&) { s.binding[0] ^= 1; },
         CompanionError::unlockWrongSession()},
        {"session of another phone", [](auto&, auto&, SessionContext& s, auto&, auto&) { s.phoneID = Uuid::random(); },
         CompanionError::unlockWrongSession()},
        {"record of another phone", [](auto&, auto&, auto&, PairedPhone& p, auto&) { p.deviceID = Uuid::random(); },
         CompanionError::unlockWrongSession()},
        {"local network",
         [](auto&, auto&, SessionContext& s, auto&, auto&) { s.transport = TransportKind::localNetwork; },
         CompanionError::unlockWrongTransport()},
        {"unlocked meanwhile", [](auto&, auto&, auto&, auto&, bool& locked) { locked = false; },
         CompanionError::unlockNotLocked()},
        {"30.001 s later", [](Unlock& t, auto&, auto&, auto&, auto&) { t.uptime += 30.001; },
         CompanionError::unlockChallengeStale()},
        {"uptime went backwards", [](Unlock& t, auto&, auto&, auto&, auto&) { t.uptime -= 0.5; },
         CompanionError::unlockChallengeStale()},
        {"DER signature", [](auto&, UnlockResponse& r, auto&, auto&, auto&) { r.signature = toDer(r.signature); },
         CompanionError::unlockSignatureInvalid()},
        {"foreign signature",
         [&](auto&, UnlockResponse& r, auto&, auto&, auto&) { r.signature = otherSigner.sign(ByteVector(178, 0)); },
         CompanionError::unlockSignatureInvalid()},
        {"another rssi than signed", [](auto&, UnlockResponse& r, auto&, auto&, auto&) { r.rssi = -61; },
         CompanionError::unlockSignatureInvalid()},
        {"paired key is another",
         [&](auto&, auto&, auto&, PairedPhone& p, auto&) { p.signingPublicKey = otherSigner.publicKeyX963(); },
         CompanionError::unlockSignatureInvalid()},
    };
    for (const auto& c : cases) {
        Unlock& t = *this;
        authority = make();
        const UnlockChallenge challenge = authority.issueChallenge(session, true);
        UnlockResponse r = answer(challenge);
        SessionContext s = session;
        PairedPhone p = pairedPhone;
        bool locked = true;
        c.change(t, r, s, p, locked);
        EXPECT_EQ(caught([&] { authority.verify(r, s, p, locked); }), c.error) << c.what;
        EXPECT_EQ(authority.outstandingCount(), 0u) << c.what;
        // A genuine retry on the right session is now a reused challenge.
        EXPECT_EQ(caught([&] { authority.verify(answer(challenge), session, pairedPhone, true); }),
                  CompanionError::unlockChallengeReused())
            << c.what;
        uptime = 1000;
    }
}

TEST_F(Unlock, ARePairedKeyIsCheckedAfresh) {
    // The authority keeps the last parsed key; a record with another key (the
    // phone paired again) must not be checked against the old one.
    authority.verify(answer(authority.issueChallenge(session, true)), session, pairedPhone, true);
    const auto newSigner = std::make_shared<SoftwareSigningKey>(crypto::p256::SigningKey::generate());
    PairedPhone repaired = pairedPhone;
    repaired.signingPublicKey = newSigner->publicKeyData();
    EXPECT_EQ(
        caught([&] { authority.verify(answer(authority.issueChallenge(session, true)), session, repaired, true); }),
        CompanionError::unlockSignatureInvalid());
    phone.signingKey = newSigner;
    EXPECT_NO_THROW(authority.verify(answer(authority.issueChallenge(session, true)), session, repaired, true));
    repaired.signingPublicKey[10] ^= 1;  // no longer a point of the curve
    EXPECT_EQ(
        caught([&] { authority.verify(answer(authority.issueChallenge(session, true)), session, repaired, true); }),
        CompanionError::unlockSignatureInvalid());
}

TEST_F(Unlock, SignalMustBeARealReadingAtOrAboveTheThreshold) {
    for (const std::int64_t rssi : {0, 5, -76, -127}) {
        const UnlockChallenge c = authority.issueChallenge(session, true);
        EXPECT_EQ(caught([&] { authority.verify(answer(c, rssi), session, pairedPhone, true); }),
                  CompanionError::unlockSignalTooWeak(rssi, -75))
            << rssi;
    }
    for (const std::int64_t rssi : {-75, -1}) {
        const UnlockChallenge c = authority.issueChallenge(session, true);
        EXPECT_NO_THROW(authority.verify(answer(c, rssi), session, pairedPhone, true)) << rssi;
    }
}

TEST_F(Unlock, AgeIsMeasuredOnUptimeOnly) {
    const UnlockChallenge c = authority.issueChallenge(session, true);
    const UnlockResponse r = answer(c);
    // The wall clock jumps a day back; only uptime counts, and exactly 30 s is
    // still fresh.
    wall = dateFromUnixSeconds(1'699'913'600);
    uptime += 30.0;
    EXPECT_NO_THROW(authority.verify(r, session, pairedPhone, true));

    // A wall clock set forward cannot make a challenge stale either, and one
    // set back cannot keep it alive past 30 s of uptime.
    const UnlockChallenge d = authority.issueChallenge(session, true);
    const UnlockResponse rd = answer(d);
    wall = dateFromUnixSeconds(1'800'000'000);
    uptime += 10;
    EXPECT_NO_THROW(authority.verify(rd, session, pairedPhone, true));
    wall = dateFromUnixSeconds(1'600'000'000);
    const UnlockChallenge e = authority.issueChallenge(session, true);
    const UnlockResponse re = PhoneUnlock::respond(e, phone, pairedMac, session.binding, -60, wall);
    uptime += 31;
    EXPECT_EQ(caught([&] { authority.verify(re, session, pairedPhone, true); }),
              CompanionError::unlockChallengeStale());

    EXPECT_EQ(make(60).freshness(), 30.0);
    EXPECT_EQ(make(10).freshness(), 10.0);
}

TEST_F(Unlock, IssueChecksTransportFirstThenLockState) {
    SessionContext network = session;
    network.transport = TransportKind::localNetwork;
    EXPECT_EQ(caught([&] { authority.issueChallenge(network, true); }), CompanionError::unlockWrongTransport());
    EXPECT_EQ(caught([&] { authority.issueChallenge(network, false); }), CompanionError::unlockWrongTransport());
    EXPECT_EQ(caught([&] { authority.issueChallenge(session, false); }), CompanionError::unlockNotLocked());
    EXPECT_EQ(authority.outstandingCount(), 0u);
}

TEST_F(Unlock, ANewChallengeOrPruningRetiresTheOld) {
    const UnlockChallenge first = authority.issueChallenge(session, true);
    const UnlockChallenge second = authority.issueChallenge(session, true);
    EXPECT_NE(first.challengeID, second.challengeID);
    EXPECT_EQ(authority.outstandingCount(), 1u);
    EXPECT_EQ(caught([&] { authority.verify(answer(first), session, pairedPhone, true); }),
              CompanionError::unlockChallengeReused());
    EXPECT_NO_THROW(authority.verify(answer(second), session, pairedPhone, true));

    // Another phone's request after the freshness prunes this one.
    const UnlockChallenge old = authority.issueChallenge(session, true);
    uptime += 30.5;
    authority.issueChallenge(SessionContext{Uuid::random(), ByteVector(32, 2), TransportKind::bluetooth}, true);
    EXPECT_EQ(authority.outstandingCount(), 1u);
    EXPECT_EQ(caught([&] { authority.verify(answer(old), session, pairedPhone, true); }),
              CompanionError::unlockChallengeReused());
}

TEST_F(Unlock, RemembersOnlyTheNewest64ConsumedIds) {
    const UnlockChallenge old = authority.issueChallenge(session, true);
    const UnlockResponse r = answer(old);
    authority.withdrawAll();
    // Each new challenge retires the one before; the last is withdrawn: 64
    // identifiers retired after `old`.
    for (int i = 0; i < 64; ++i) authority.issueChallenge(session, true);
    authority.withdrawAll();
    EXPECT_EQ(caught([&] { authority.verify(r, session, pairedPhone, true); }),
              CompanionError::unlockUnknownChallenge());

    UnlockAuthority fresh = make();
    const UnlockChallenge kept = fresh.issueChallenge(session, true);
    fresh.withdrawAll();
    for (int i = 0; i < 63; ++i) fresh.issueChallenge(session, true);
    fresh.withdrawAll();  // 63 retired after `kept`: still remembered
    EXPECT_EQ(caught([&] { fresh.verify(answer(kept), session, pairedPhone, true); }),
              CompanionError::unlockChallengeReused());
}

TEST_F(Unlock, WithdrawRetiresBySessionPhoneOrAll) {
    const SessionContext other{Uuid::random(), ByteVector(32, 7), TransportKind::bluetooth};
    const UnlockChallenge mine = authority.issueChallenge(session, true);
    authority.issueChallenge(other, true);
    authority.withdraw(ByteVector(32, 9));
    EXPECT_EQ(authority.outstandingCount(), 2u);
    authority.withdraw(session.binding);
    EXPECT_EQ(authority.outstandingCount(), 1u);
    EXPECT_EQ(caught([&] { authority.verify(answer(mine), session, pairedPhone, true); }),
              CompanionError::unlockChallengeReused());
    authority.withdraw(other.phoneID);
    EXPECT_EQ(authority.outstandingCount(), 0u);
    authority.issueChallenge(session, true);
    authority.issueChallenge(other, true);
    authority.withdrawAll();
    EXPECT_EQ(authority.outstandingCount(), 0u);
}

TEST_F(Unlock, PhoneRefusesBadChallenges) {
    const UnlockChallenge c = authority.issueChallenge(session, true);
    UnlockChallenge otherMac = c;
    otherMac.macID = Uuid::random();
    EXPECT_EQ(caught([&] { answer(otherMac); }), CompanionError::wrongPeer());
    UnlockChallenge shortNonce = c;
    shortNonce.nonce.pop_back();
    EXPECT_EQ(caught([&] { answer(shortNonce); }), CompanionError::frameMalformed());
    EXPECT_EQ(caught([&] { PhoneUnlock::respond(c, phone, pairedMac, session.binding, -60, c.expiresAt); }),
              CompanionError::unlockChallengeStale());
    EXPECT_NO_THROW(
        PhoneUnlock::respond(c, phone, pairedMac, session.binding, -60, c.expiresAt - std::chrono::milliseconds(1)));
}

TEST(UnlockRefusals, ErrorsMapToWhatThePhoneIsTold) {
    EXPECT_EQ(CompanionError::unlockWrongTransport().unlockRefusal(), UnlockRefusal::needsBluetooth);
    EXPECT_EQ(CompanionError::unlockChallengeStale().unlockRefusal(), UnlockRefusal::expired);
    EXPECT_EQ(CompanionError::unlockSignalTooWeak(-80, -75).unlockRefusal(), UnlockRefusal::tooFar);
    EXPECT_EQ(CompanionError::unlockSignatureInvalid().unlockRefusal(), UnlockRefusal::rePairRequired);
    EXPECT_EQ(CompanionError::wrongPeer().unlockRefusal(), UnlockRefusal::refused);
}

}  // namespace
}  // namespace tarnwick
