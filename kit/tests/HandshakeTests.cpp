#include <gtest/gtest.h>

#include "Companion/CompanionError.h"
#include "Companion/Handshake.h"
#include "Crypto/CryptoError.h"
#include "TestHex.h"

using namespace tarnwick;
using tarnwick::test::hex;
using tarnwick::test::toHex;

namespace {

ByteVector counting(int from) {
    ByteVector out;
    for (int i = 0; i < 32; ++i) out.push_back(static_cast<std::uint8_t>(from + i));
    return out;
}

crypto::X25519PrivateKey key(const ByteVector& raw) {
    return *crypto::X25519PrivateKey::fromRaw(raw);
}

struct Pair {
    MacIdentity mac;
    PhoneIdentity phone;
    PairedPhone pairedPhone;
    PairedMac pairedMac;
    int lookups = 0;

    HandshakeResponder::PairedPhoneLookup lookup() {
        return [this](const Uuid& id) -> std::optional<PairedPhone> {
            ++lookups;
            if (id == pairedPhone.deviceID) return pairedPhone;
            return std::nullopt;
        };
    }
};

Pair makePair(crypto::X25519PrivateKey macKey, crypto::X25519PrivateKey phoneKey) {
    const auto macID = *Uuid::parse("00112233-4455-6677-8899-AABBCCDDEEFF");
    const auto phoneID = *Uuid::parse("10203040-5060-7080-90A0-B0C0D0E0F001");
    auto signer = std::make_shared<SoftwareSigningKey>(crypto::p256::SigningKey::generate());
    Pair p{MacIdentity{macID, "Studio", macKey}, PhoneIdentity{phoneID, "Ada's phone", phoneKey, signer},
           PairedPhone{phoneID, "Ada's phone", phoneKey.publicKeyRaw(), signer->publicKeyData(),
                       dateFromUnixSeconds(1781028691)},
           PairedMac{macID, "Studio", macKey.publicKeyRaw(), "Studio", dateFromUnixSeconds(1781028691)}};
    return p;
}

Pair freshPair() {
    return makePair(crypto::X25519PrivateKey::generate(), crypto::X25519PrivateKey::generate());
}

template <class F>
void expectError(F&& f, const CompanionError& expected, const char* what) {
    try {
        f();
        ADD_FAILURE() << what << ": no error, expected " << expected.what();
    } catch (const CompanionError& e) {
        EXPECT_EQ(e, expected) << what << ": " << e.what();
    }
}

// A point of order 8 on the curve: every agreement with it is all zero.
const ByteVector kLowOrderPoint = hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800");

}  // namespace

TEST(Handshake, BothEndsAgreeOnBindingAndMirroredKeys) {
    auto p = freshPair();
    const HandshakeInitiator initiator(p.phone, p.pairedMac);
    EXPECT_EQ(initiator.hello().version, 1);
    const HandshakeResponder responder(initiator.hello(), p.mac, p.lookup());
    EXPECT_EQ(responder.phone(), p.pairedPhone);
    const auto [finished, phoneKeys] = initiator.finish(responder.serverHello());
    const auto macKeys = responder.finish(finished);

    EXPECT_EQ(macKeys.binding, phoneKeys.binding);
    EXPECT_EQ(macKeys.binding.size(), 32u);
    EXPECT_EQ(macKeys.sendKey, phoneKeys.receiveKey);
    EXPECT_EQ(macKeys.receiveKey, phoneKeys.sendKey);
    EXPECT_NE(macKeys.sendKey, macKeys.receiveKey);
    EXPECT_EQ(macKeys.sendKey.size(), 32u);

    // A second handshake between the same devices gets a new transcript and keys.
    const HandshakeInitiator again(p.phone, p.pairedMac);
    const HandshakeResponder responder2(again.hello(), p.mac, p.lookup());
    const auto second = again.finish(responder2.serverHello());
    EXPECT_NE(second.keys.binding, phoneKeys.binding);
    EXPECT_NE(second.keys.sendKey, phoneKeys.sendKey);
}

// Fixed static and ephemeral keys pin the byte layout of the transcript, the
// key derivation and the confirmations; the values were computed from the
// protocol description by an independent implementation.
TEST(Handshake, FixedKeysGiveTheGoldenTranscriptKeysAndConfirmations) {
    auto p = makePair(key(counting(0x00)), key(counting(0x20)));
    const HandshakeInitiator initiator(p.phone, p.pairedMac, key(counting(0x60)));
    const HandshakeResponder responder(initiator.hello(), p.mac, p.lookup(), key(counting(0x40)));

    const auto phoneEphemeral = hex("675dd574ed7789310b3d2e7681f3790b466c773b1521fecf36577958371ea52f");
    const auto macEphemeral = hex("79a631eede1bf9c98f12032cdeadd0e7a079398fc786b88cc846ec89af85a51a");
    EXPECT_EQ(initiator.hello().ephemeralKey, phoneEphemeral);
    EXPECT_EQ(responder.serverHello().ephemeralKey, macEphemeral);

    const auto input =
        HandshakeCrypto::transcriptInput({p.mac.deviceID, p.phone.deviceID, p.mac.publicKeyData(),
                                          p.phone.transportPublicKeyData(), phoneEphemeral, macEphemeral});
    EXPECT_EQ(input.size(), 207u);
    EXPECT_EQ(toHex(input),
              "000000135461726e7769636b2d73657373696f6e2d7631"
              "0000001000112233445566778899aabbccddeeff"
              "00000010102030405060708090a0b0c0d0e0f001"
              "000000208f40c5adb68f25624ae5b214ea767a6ec94d829d3d7b5e1ad1ba6f3e2138285f"
              "00000020358072d6365880d1aeea329adf9121383851ed21a28e3b75e965d0d2cd166254"
              "00000020675dd574ed7789310b3d2e7681f3790b466c773b1521fecf36577958371ea52f"
              "0000002079a631eede1bf9c98f12032cdeadd0e7a079398fc786b88cc846ec89af85a51a");

    EXPECT_EQ(toHex(responder.serverHello().confirmation),
              "7bfbce209523e97d9a18f1c8bfedf9b6394bda067c67447991e0884c7296f6c3");
    const auto [finished, phoneKeys] = initiator.finish(responder.serverHello());
    EXPECT_EQ(toHex(finished.confirmation), "c7531f13652f9193a095c60b573dc32390f3a072dd25d18a7ddf06ed926c7a22");
    const auto macKeys = responder.finish(finished);

    const auto transcript = "7c5df385ed65ea38bf19d67001c6e33822e1241a27c6c324921cefc430ef6030";
    const auto phoneToMac = "a837ef8ba5c22b7cc72bc71582c3a5a9cb95e225f08dc9891a4580f81c5121b9";
    const auto macToPhone = "fadeb3c53331b91e7070453feabe90bacf091011cc84745de8f252784c8b6a62";
    EXPECT_EQ(toHex(macKeys.binding), transcript);
    EXPECT_EQ(toHex(phoneKeys.binding), transcript);
    EXPECT_EQ(toHex(phoneKeys.sendKey.span()), phoneToMac);
    EXPECT_EQ(toHex(macKeys.receiveKey.span()), phoneToMac);
    EXPECT_EQ(toHex(macKeys.sendKey.span()), macToPhone);
    EXPECT_EQ(toHex(phoneKeys.receiveKey.span()), macToPhone);
}

TEST(Handshake, ResponderRefusesBadHellos) {
    auto p = freshPair();
    const HandshakeInitiator initiator(p.phone, p.pairedMac);
    const auto good = initiator.hello();
    const auto withHello = [&](auto change) {
        auto hello = good;
        change(hello);
        return [&p, hello] { HandshakeResponder(hello, p.mac, p.lookup()); };
    };

    expectError(withHello([](ClientHello& h) { h.version = 2; }), CompanionError::handshakeFailed(), "version 2");
    EXPECT_EQ(p.lookups, 0) << "a wrong version must fail before the paired record is looked up";
    expectError(withHello([](ClientHello& h) { h.macID = Uuid::random(); }), CompanionError::wrongPeer(),
                "another Mac");
    expectError(withHello([](ClientHello& h) { h.phoneID = Uuid::random(); }), CompanionError::unpairedDevice(),
                "unknown phone");
    expectError(withHello([](ClientHello& h) { h.ephemeralKey.pop_back(); }), CompanionError::handshakeFailed(),
                "31-byte ephemeral key");
    expectError(withHello([](ClientHello& h) { h.ephemeralKey = kLowOrderPoint; }), CompanionError::handshakeFailed(),
                "low-order ephemeral key");
    expectError(withHello([](ClientHello& h) { h.ephemeralKey = ByteVector(32, 0); }),
                CompanionError::handshakeFailed(), "zero ephemeral key");

    const auto stored = p.pairedPhone;
    p.pairedPhone.transportPublicKey.push_back(0);
    expectError(withHello([](ClientHello&) {}), CompanionError::handshakeFailed(), "33-byte stored phone key");
    p.pairedPhone.transportPublicKey = kLowOrderPoint;
    expectError(withHello([](ClientHello&) {}), CompanionError::handshakeFailed(), "low-order stored phone key");
    p.pairedPhone = stored;
    EXPECT_NO_THROW(withHello([](ClientHello&) {})());
}

TEST(Handshake, WrongConfirmationsAreRefusedOnBothSides) {
    auto p = freshPair();
    const HandshakeInitiator initiator(p.phone, p.pairedMac);
    const HandshakeResponder responder(initiator.hello(), p.mac, p.lookup());
    const auto finished = initiator.finish(responder.serverHello()).clientFinished;

    auto flipped = finished;
    flipped.confirmation[5] ^= 0x10;
    expectError([&] { responder.finish(flipped); }, CompanionError::handshakeFailed(), "client bit flipped");
    auto shortened = finished;
    shortened.confirmation.pop_back();
    expectError([&] { responder.finish(shortened); }, CompanionError::handshakeFailed(), "client 31 bytes");
    EXPECT_NO_THROW(responder.finish(finished));

    auto server = responder.serverHello();
    server.confirmation[31] ^= 0x01;
    expectError([&] { initiator.finish(server); }, CompanionError::handshakeFailed(), "server bit flipped");
    server = responder.serverHello();
    server.ephemeralKey = kLowOrderPoint;
    expectError([&] { initiator.finish(server); }, CompanionError::handshakeFailed(), "low-order server key");
    server.ephemeralKey.resize(31);
    expectError([&] { initiator.finish(server); }, CompanionError::handshakeFailed(), "31-byte server key");

    // The stored Mac key is checked the same way.
    auto badMac = p.pairedMac;
    badMac.publicKey.resize(31);
    const HandshakeInitiator toBadMac(p.phone, badMac);
    expectError([&] { toBadMac.finish(responder.serverHello()); }, CompanionError::handshakeFailed(),
                "31-byte stored Mac key");
    // A responder for another Mac key cannot confirm.
    auto impostor = p;
    impostor.mac.privateKey = crypto::X25519PrivateKey::generate();
    const HandshakeResponder fake(initiator.hello(), impostor.mac, impostor.lookup());
    expectError([&] { initiator.finish(fake.serverHello()); }, CompanionError::handshakeFailed(), "impostor Mac");
}

TEST(Handshake, MessagesCodeAsCompanionJson) {
    const ClientHello hello{1, *Uuid::parse("10203040-5060-7080-90A0-B0C0D0E0F001"),
                            *Uuid::parse("00112233-4455-6677-8899-AABBCCDDEEFF"), ByteVector{1, 2, 3}};
    const auto text = cjson::encode(hello);
    EXPECT_EQ(text, R"({"ephemeralKey":"AQID","macID":"00112233-4455-6677-8899-AABBCCDDEEFF",)"
                    R"("phoneID":"10203040-5060-7080-90A0-B0C0D0E0F001","version":1})");
    EXPECT_EQ(cjson::decode<ClientHello>(text), hello);
    const ServerHello server{ByteVector{1}, ByteVector{2}};
    EXPECT_EQ(cjson::encode(server), R"({"confirmation":"Ag==","ephemeralKey":"AQ=="})");
    EXPECT_EQ(cjson::decode<ServerHello>(R"({"confirmation":"Ag==","ephemeralKey":"AQ==","extra":1})"), server);
    EXPECT_EQ(cjson::decode<ClientFinished>(R"({"confirmation":"Ag=="})"), ClientFinished{ByteVector{2}});
    EXPECT_THROW(cjson::decode<ServerHello>(R"({"confirmation":"Ag=="})"), cjson::DecodingError);
    EXPECT_THROW(cjson::decode<ClientHello>(R"({"ephemeralKey":"AQID","macID":"x","phoneID":"y","version":1})"),
                 cjson::DecodingError);
}
