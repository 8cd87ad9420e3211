#include <gtest/gtest.h>

#include <functional>

#include "Companion/CompanionError.h"
#include "Companion/ProtocolLabels.h"
#include "Companion/SecureChannel.h"
#include "Crypto/ChaChaPoly.h"
#include "TestHex.h"

using namespace tarnwick;
using tarnwick::test::hex;
using tarnwick::test::text;
using tarnwick::test::toHex;

namespace {

const crypto::SecretBytes kMacToPhone(hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
const crypto::SecretBytes kPhoneToMac(hex("202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"));

SecureChannel macChannel(std::uint64_t send = 0, std::uint64_t receive = 0) {
    return SecureChannel({kMacToPhone, kPhoneToMac, ByteVector(32, 7)}, send, receive);
}
SecureChannel phoneChannel(std::uint64_t send = 0, std::uint64_t receive = 0) {
    return SecureChannel({kPhoneToMac, kMacToPhone, ByteVector(32, 7)}, send, receive);
}

CompanionError errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const CompanionError& e) {
        return e;
    }
    ADD_FAILURE() << "no error";
    return CompanionError::timedOut();
}

}  // namespace

TEST(SecureChannel, SealsAndOpensInOrder) {
    auto mac = macChannel();
    auto phone = phoneChannel();
    const auto first = mac.seal(text("status"));
    EXPECT_EQ(ByteVector(first.begin(), first.begin() + 8), ByteVector(8, 0));
    EXPECT_EQ(first.size(), 6 + SecureChannel::overhead);
    const auto empty = mac.seal({});
    EXPECT_EQ(empty.size(), 24u);
    EXPECT_EQ(mac.sendSequence(), 2u);

    EXPECT_EQ(phone.open(first), text("status"));
    EXPECT_TRUE(phone.open(empty).empty());
    EXPECT_EQ(phone.receiveSequence(), 2u);
    // The other direction has its own numbers and key.
    EXPECT_EQ(mac.open(phone.seal(text("ack"))), text("ack"));
}

// Pins the record layout: header, nonce (four zero bytes and the header) and
// AAD (the record label and the header). Computed independently of this code.
TEST(SecureChannel, RecordLayoutIsPinned) {
    EXPECT_EQ(labels::record.size(), 18u);
    auto mac = macChannel();
    EXPECT_EQ(toHex(mac.seal(text("hello"))), "000000000000000070dd2e5dc23f89ca82106a8357e66faba1e6a48454");
    EXPECT_EQ(toHex(mac.seal({})), "00000000000000019293ea2333a159440a041c52e49ad9b1");
}

TEST(SecureChannel, RefusesBadRecordsAndStillAcceptsTheGenuineOne) {
    auto mac = macChannel();
    const auto r0 = mac.seal(text("zero"));
    const auto r1 = mac.seal(text("one"));

    const auto flip = [](ByteVector r, std::size_t at) {
        r[at] ^= 0x01;
        return r;
    };
    // The record sealed under the right key and number but another label.
    const auto otherLabel = [&] {
        const ByteVector header(r0.begin(), r0.begin() + 8);
        ByteVector nonce(4, 0);
        nonce.insert(nonce.end(), header.begin(), header.end());
        ByteVector aad = text("Tarnwick-unlock-v1");
        aad.insert(aad.end(), header.begin(), header.end());
        ByteVector r = header;
        const auto sealed = crypto::chachapoly::seal(kMacToPhone, nonce, aad, text("zero"));
        r.insert(r.end(), sealed.begin(), sealed.end());
        return r;
    }();
    // Sealed with the other direction's key.
    const auto wrongKey = phoneChannel().seal(text("zero"));

    struct Case {
        const char* name;
        ByteVector record;
        CompanionError error;
    };
    const Case before[] = {
        {"reordered", r1, CompanionError::sequenceViolation(0, 1)},
        {"23 bytes", ByteVector(r0.begin(), r0.begin() + 23), CompanionError::frameMalformed()},
        {"empty", ByteVector{}, CompanionError::frameMalformed()},
        {"ciphertext bit", flip(r0, 8), CompanionError::decryptionFailed()},
        {"tag bit", flip(r0, r0.size() - 1), CompanionError::decryptionFailed()},
        {"header names another number", flip(r0, 7), CompanionError::sequenceViolation(0, 1)},
        {"other label", otherLabel, CompanionError::decryptionFailed()},
        {"other direction's key", wrongKey, CompanionError::decryptionFailed()},
    };
    auto phone = phoneChannel();
    for (const auto& c : before) {
        EXPECT_EQ(errorOf([&] { phone.open(c.record); }), c.error) << c.name;
        EXPECT_EQ(phone.receiveSequence(), 0u) << c.name;
    }
    EXPECT_EQ(phone.open(r0), text("zero"));

    EXPECT_EQ(errorOf([&] { phone.open(r0); }), CompanionError::sequenceViolation(1, 0)) << "replay";
    EXPECT_EQ(phone.open(r1), text("one"));
    EXPECT_EQ(phone.receiveSequence(), 2u);
}

TEST(SecureChannel, StopsAtTheEndOfTheNumberSpace) {
    const std::uint64_t last = SecureChannel::maxSequence - 1;
    auto mac = macChannel(last);
    const auto record = mac.seal(text("last"));
    EXPECT_EQ(toHex(std::span(record).first(8)), "0000ffffffffffff");
    EXPECT_EQ(mac.sendSequence(), SecureChannel::maxSequence);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(errorOf([&] { mac.seal(text("more")); }), CompanionError::sequenceExhausted());
        EXPECT_EQ(mac.sendSequence(), SecureChannel::maxSequence);
    }

    auto phone = phoneChannel(0, last);
    EXPECT_EQ(phone.open(record), text("last"));
    // A record numbered 2^48, whatever its contents, is refused as exhausted.
    ByteVector beyond = hex("0001000000000000");
    beyond.resize(40, 0);
    EXPECT_EQ(errorOf([&] { phone.open(beyond); }), CompanionError::sequenceExhausted());
    EXPECT_EQ(phone.receiveSequence(), SecureChannel::maxSequence);
}
