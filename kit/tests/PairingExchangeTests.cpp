// The pairing exchange between the Mac's offer and the phone: key schedule,
// sealed bodies, proof, the failed-attempt count and the offer's expiry.

#include <gtest/gtest.h>

#include "Companion/Bytes.h"
#include "Companion/CompanionError.h"
#include "Companion/PairingCrypto.h"
#include "Companion/PairingOffer.h"
#include "Companion/PhonePairing.h"
#include "CaughtCompanionError.h"
#include "TestHex.h"

namespace tarnwick {
namespace {

using test::hex;

using test::caught;

ByteVector counting(std::uint8_t from, std::size_t n = 32) {
    ByteVector b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(from + i);
    return b;
}

std::string repeat(std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
}

struct Pairing : ::testing::Test {
    Date now = dateFromUnixSeconds(1'700'000'000.7);
    MacIdentity mac{Uuid::random(), "Studio", crypto::X25519PrivateKey::generate()};
    std::shared_ptr<SoftwareSigningKey> signing =
        std::make_shared<SoftwareSigningKey>(crypto::p256::SigningKey::generate());
    PhoneIdentity phone{Uuid::random(), "Pocket", crypto::X25519PrivateKey::generate(), signing};
    PairingOffer offer{mac, "Studio", now};
    crypto::X25519PrivateKey ephemeral = crypto::X25519PrivateKey::generate();

    PhonePairing::Request genuine() { return PhonePairing::makeRequest(offer.invitation(), phone, now, ephemeral); }

    // A request whose body the test writes itself, sealed with the right key.
    PairRequest withBody(const PairRequestBody& body) {
        const auto r = genuine();
        return PairRequest{r.request.macID, r.request.ephemeralKey,
                           PairingCrypto::seal(body, r.pending.keys.phoneToMac, r.request.ephemeralKey)};
    }
    PairRequestBody provenBody(const crypto::p256::SigningKey& signer, ByteVector signingKey) {
        const ByteVector transport = phone.transportPublicKeyData();
        const ByteVector transcript = PairingCrypto::proofTranscript(
            mac.deviceID, mac.publicKeyData(), ephemeral.publicKeyRaw(), phone.deviceID, transport, signingKey);
        return PairRequestBody{phone.deviceID, phone.name, transport, std::move(signingKey), signer.sign(transcript)};
    }
};

TEST_F(Pairing, KeyScheduleAndTranscriptHaveTheirFixedForms) {
    // HKDF-SHA256 (RFC 5869) computed independently from the layout: info =
    // field("Tarnwick-pair-v1") field(macID) field(macKey) field(ephemeral).
    const Uuid macID = *Uuid::parse("00112233-4455-6677-8899-AABBCCDDEEFF");
    const ByteVector macKey = counting(32), eph = counting(64);
    EXPECT_EQ(PairingCrypto::keyInfo(macID, macKey, eph).size(), 112u);
    const auto keys = PairingCrypto::deriveKeys(crypto::SecretBytes(counting(96)), counting(0), macID, macKey, eph);
    EXPECT_EQ(ByteVector(keys.phoneToMac.span().begin(), keys.phoneToMac.span().end()),
              hex("8ab470da389f1714a8e307c603d04a63e23a4b606fa6ac010ce1622aa4bfc062"));
    EXPECT_EQ(ByteVector(keys.macToPhone.span().begin(), keys.macToPhone.span().end()),
              hex("21ba183f130a09a969fe4dd898d954ecaf874a4803bfa465a1253cc3c0886365"));

    const ByteVector t = PairingCrypto::proofTranscript(macID, macKey, eph, macID, counting(1), ByteVector(65, 4));
    ASSERT_EQ(t.size(), 243u);
    EXPECT_EQ(ByteVector(t.begin(), t.begin() + 26), Bytes::field("Tarnwick-pair-proof-v1"));

    // The box: zero nonce, ciphertext, tag.
    const ByteVector box = PairingCrypto::sealBytes(asBytes("{}"), keys.phoneToMac, eph);
    ASSERT_EQ(box.size(), 12u + 2 + 16);
    EXPECT_EQ(ByteVector(box.begin(), box.begin() + 12), ByteVector(12, 0));
}

TEST_F(Pairing, PhoneAndMacPairAndKnowEachOther) {
    const auto [request, pending] = genuine();
    EXPECT_EQ(request.macID, mac.deviceID);
    EXPECT_EQ(request.ephemeralKey, ephemeral.publicKeyRaw());

    const auto accepted = offer.accept(request, mac, now);
    EXPECT_TRUE(offer.isUsed());
    EXPECT_TRUE(offer.isExhausted());
    EXPECT_EQ(accepted.phone,
              (PairedPhone{phone.deviceID, "Pocket", phone.transportPublicKeyData(), signing->publicKeyData(), now}));

    const Date later = now + std::chrono::seconds(1);
    EXPECT_EQ(pending.finish(accepted.accept, later),
              (PairedMac{mac.deviceID, "Studio", mac.publicKeyData(), "Studio", later}));

    // Each key seals one direction: the halves swapped open neither box.
    EXPECT_EQ(caught([&] { PairingCrypto::openBytes(request.sealed, pending.keys.macToPhone, request.ephemeralKey); }),
              CompanionError::decryptionFailed());
    EXPECT_EQ(caught([&] {
                  PairingCrypto::openBytes(accepted.accept.sealed, pending.keys.phoneToMac, request.ephemeralKey);
              }),
              CompanionError::decryptionFailed());

    // Single use: the same request again, or another phone, is refused.
    EXPECT_EQ(caught([&] { offer.accept(request, mac, now); }), CompanionError::pairingOfferUsed());
    EXPECT_EQ(offer.failedAttempts(), 0);
}

TEST_F(Pairing, EveryBadRequestCountsOneFailedAttempt) {
    const auto otherSigner = crypto::p256::SigningKey::generate();
    ByteVector offCurve = signing->publicKeyData();
    offCurve[64] ^= 1;
    struct Case {
        const char* what;
        std::function<PairRequest()> request;
        CompanionError error;
    };
    const std::vector<Case> cases = {
        {"tampered box",
         [&] {
             auto r = genuine().request;
             r.sealed[20] ^= 1;
             return r;
         },
         CompanionError::pairingProofInvalid()},
        {"other associated data",
         [&] {
             auto r = genuine();
             const auto body = provenBody(otherSigner, otherSigner.publicKeyX963());
             r.request.sealed = PairingCrypto::seal(body, r.pending.keys.phoneToMac, ByteVector(32, 1));
             return r.request;
         },
         CompanionError::pairingProofInvalid()},
        {"wrong secret",
         [&] {
             PairingInvitation forged = offer.invitation();
             forged.secret[0] ^= 1;
             return PhonePairing::makeRequest(forged, phone, now, ephemeral).request;
         },
         CompanionError::pairingProofInvalid()},
        {"33-byte ephemeral key",
         [&] {
             auto r = genuine().request;
             r.ephemeralKey.push_back(0);
             return r;
         },
         CompanionError::handshakeFailed()},
        {"low-order ephemeral key",
         [&] {
             auto r = genuine().request;
             r.ephemeralKey = ByteVector(32, 0);
             return r;
         },
         CompanionError::handshakeFailed()},
        {"field missing",
         [&] {
             const auto r = genuine();
             const std::string json = R"({"phoneID":")" + phone.deviceID.string() + R"(","phoneName":"x"})";
             return PairRequest{
                 r.request.macID, r.request.ephemeralKey,
                 PairingCrypto::sealBytes(asBytes(json), r.pending.keys.phoneToMac, r.request.ephemeralKey)};
         },
         CompanionError::frameMalformed()},
        {"off-curve signing key", [&] { return withBody(provenBody(otherSigner, offCurve)); },
         CompanionError::pairingProofInvalid()},
        {"31-byte transport key",
         [&] {
             auto body = provenBody(otherSigner, otherSigner.publicKeyX963());
             body.transportKey.pop_back();
             return withBody(body);
         },
         CompanionError::pairingProofInvalid()},
        {"proof by another key", [&] { return withBody(provenBody(otherSigner, signing->publicKeyData())); },
         CompanionError::pairingProofInvalid()},
    };
    for (const auto& c : cases) {
        PairingOffer fresh(offer.invitation());
        EXPECT_EQ(caught([&] { fresh.accept(c.request(), mac, now); }), c.error) << c.what;
        EXPECT_EQ(fresh.failedAttempts(), 1) << c.what;
        EXPECT_FALSE(fresh.isUsed()) << c.what;
    }
    // The proof check itself is sound: a body proven by its own key passes.
    PairingOffer fresh(offer.invitation());
    EXPECT_NO_THROW(fresh.accept(withBody(provenBody(otherSigner, otherSigner.publicKeyX963())), mac, now));
}

TEST_F(Pairing, ThreeFailuresExhaustTheOffer) {
    PairingInvitation forged = offer.invitation();
    forged.secret[5] ^= 0x80;
    const auto bad = PhonePairing::makeRequest(forged, phone, now).request;
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(caught([&] { offer.accept(bad, mac, now); }), CompanionError::pairingProofInvalid());
    {
        // Two failures still leave room for the genuine phone.
        PairingOffer copy = offer;
        EXPECT_NO_THROW(copy.accept(genuine().request, mac, now));
    }
    EXPECT_EQ(caught([&] { offer.accept(bad, mac, now); }), CompanionError::pairingProofInvalid());
    EXPECT_EQ(offer.failedAttempts(), 3);
    EXPECT_TRUE(offer.isExhausted());
    EXPECT_EQ(caught([&] { offer.accept(genuine().request, mac, now); }), CompanionError::pairingOfferUsed());
    EXPECT_EQ(offer.failedAttempts(), 3);
}

TEST_F(Pairing, CheapRefusalsLeaveTheOfferAlone) {
    // Made at …000.7 with 300 s: expires at the start of second …300.
    EXPECT_EQ(offer.invitation().expiresAt, 1'700'000'300);
    EXPECT_FALSE(offer.isExpired(dateFromUnixSeconds(1'700'000'299.99)));
    EXPECT_TRUE(offer.isExpired(dateFromUnixSeconds(1'700'000'300.0)));

    const auto r = genuine().request;
    EXPECT_EQ(caught([&] { offer.accept(r, mac, dateFromUnixSeconds(1'700'000'300.0)); }),
              CompanionError::pairingOfferExpired());
    PairRequest otherMac = r;
    otherMac.macID = Uuid::random();
    EXPECT_EQ(caught([&] { offer.accept(otherMac, mac, now); }), CompanionError::pairingOfferUnknown());
    MacIdentity otherIdentity = mac;
    otherIdentity.deviceID = Uuid::random();
    EXPECT_EQ(caught([&] { offer.accept(r, otherIdentity, now); }), CompanionError::pairingOfferUnknown());
    EXPECT_EQ(offer.failedAttempts(), 0);
    EXPECT_NO_THROW(offer.accept(r, mac, dateFromUnixSeconds(1'700'000'299.999)));

    // The phone refuses an expired invitation before any cryptography.
    EXPECT_EQ(caught([&] { PhonePairing::makeRequest(offer.invitation(), phone, dateFromUnixSeconds(1'700'000'300)); }),
              CompanionError::invitationExpired());
    PairingInvitation badKey = offer.invitation();
    badKey.macKey = ByteVector(32, 0);
    EXPECT_EQ(caught([&] { PhonePairing::makeRequest(badKey, phone, now); }), CompanionError::handshakeFailed());
}

TEST_F(Pairing, NamesAreCutAtWholeCharacters) {
    // 70 characters, each two code points: cut to 64 without splitting one.
    const std::string cluster = "e\u0301";
    phone.name = repeat(cluster, 70);
    MacIdentity longMac = mac;
    longMac.name = repeat("\U0001F1E9\U0001F1EA", 65);
    PairingOffer named(longMac, "Studio", now);
    EXPECT_EQ(named.invitation().macName, repeat("\U0001F1E9\U0001F1EA", 64));

    const auto [request, pending] = PhonePairing::makeRequest(named.invitation(), phone, now);
    const auto accepted = named.accept(request, longMac, now);
    EXPECT_EQ(accepted.phone.name, repeat(cluster, 64));
    EXPECT_EQ(pending.finish(accepted.accept, now).name, repeat("\U0001F1E9\U0001F1EA", 64));
}

TEST_F(Pairing, PhoneRefusesAnAnswerForAnotherPhoneOrMac) {
    const auto [request, pending] = genuine();
    const auto answer = [&](const Uuid& macID, const Uuid& phoneID) {
        return PairAccept{PairingCrypto::seal(PairAcceptBody{macID, "Studio", phoneID}, pending.keys.macToPhone,
                                              request.ephemeralKey)};
    };
    EXPECT_EQ(caught([&] { pending.finish(answer(mac.deviceID, Uuid::random()), now); }), CompanionError::wrongPeer());
    EXPECT_EQ(caught([&] { pending.finish(answer(Uuid::random(), phone.deviceID), now); }),
              CompanionError::wrongPeer());
    EXPECT_EQ(caught([&] { pending.finish(PairAccept{ByteVector(27, 0)}, now); }), CompanionError::decryptionFailed());
    const PairAccept notABody{PairingCrypto::sealBytes(asBytes("[]"), pending.keys.macToPhone, request.ephemeralKey)};
    EXPECT_EQ(caught([&] { pending.finish(notABody, now); }), CompanionError::frameMalformed());
    EXPECT_NO_THROW(pending.finish(answer(mac.deviceID, phone.deviceID), now));
}

}  // namespace
}  // namespace tarnwick
