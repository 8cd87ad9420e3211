#include <gtest/gtest.h>

#include "Companion/CompanionError.h"
#include "Companion/DeviceIdentity.h"
#include "Companion/KeyAgreementCheck.h"
#include "Companion/PairedDevices.h"
#include "Companion/SignatureCheck.h"
#include "TestHex.h"

using namespace tarnwick;
using tarnwick::test::text;

namespace {

template <class F>
void expectError(F&& f, const CompanionError& expected) {
    try {
        f();
        ADD_FAILURE() << "no error, expected " << expected.what();
    } catch (const CompanionError& e) {
        EXPECT_EQ(e, expected) << e.what();
    }
}

PairedPhone samplePhone() {
    return {*Uuid::parse("0F8E4A2C-1B3D-4E5F-8A9B-0C1D2E3F4A5B"), "Ada’s phone", ByteVector(32, 1), ByteVector(65, 4),
            dateFromUnixSeconds(1781028691)};
}

}  // namespace

TEST(Identities, PairedRecordsRoundTripThroughCompanionJson) {
    const auto phone = samplePhone();
    EXPECT_EQ(cjson::decode<PairedPhone>(cjson::encode(phone)), phone);
    auto later = phone;
    later.pairedAt = dateFromUnixSeconds(1781028692);
    EXPECT_NE(later, phone);

    const PairedMac mac{Uuid::random(), "Studio", ByteVector(32, 9), "Studio._tarnwick._tcp",
                        dateFromUnixSeconds(1781028691)};
    const auto text = cjson::encode(mac);
    EXPECT_EQ(text.substr(0, 12), R"({"deviceID":)");  // keys sorted, field names as keys
    EXPECT_EQ(cjson::decode<PairedMac>(text), mac);

    auto json = cjson::Codec<PairedPhone>::encode(phone);
    json.erase("signingPublicKey");
    EXPECT_THROW(cjson::Codec<PairedPhone>::decode(json), cjson::DecodingError);
    json = cjson::Codec<PairedPhone>::encode(phone);
    json["name"] = 5;
    EXPECT_THROW(cjson::Codec<PairedPhone>::decode(json), cjson::DecodingError);
}

TEST(Identities, PublicKeysHaveTheirWireForms) {
    const MacIdentity mac{Uuid::random(), "Studio", crypto::X25519PrivateKey::generate()};
    EXPECT_EQ(mac.publicKeyData().size(), 32u);
    const SoftwareSigningKey signer(crypto::p256::SigningKey::generate());
    const auto publicKey = signer.publicKeyData();
    ASSERT_EQ(publicKey.size(), 65u);
    EXPECT_EQ(publicKey[0], 0x04);
}

TEST(Identities, SignatureCheckAcceptsOnlyTheSignersSignatureOverTheSameData) {
    const SoftwareSigningKey signer(crypto::p256::SigningKey::generate());
    const auto data = text("proof");
    const auto sig = signer.sign(data, "Pair with Studio");
    const auto key = signer.publicKeyData();
    EXPECT_TRUE(SignatureCheck::isValid(sig, data, key));
    EXPECT_FALSE(SignatureCheck::isValid(sig, text("proog"), key));
    EXPECT_FALSE(SignatureCheck::isValid(ByteVector(sig.begin(), sig.end() - 1), data, key));
    EXPECT_FALSE(SignatureCheck::isValid(sig, data, ByteVector(key.begin(), key.begin() + 33)));
}

TEST(Identities, KeyAgreementCheckRefusesBadKeysAndZeroSecrets) {
    expectError([] { KeyAgreementCheck::publicKey(ByteVector(31, 5)); }, CompanionError::handshakeFailed());
    expectError([] { KeyAgreementCheck::publicKey(ByteVector(33, 5)); }, CompanionError::handshakeFailed());
    expectError([] { KeyAgreementCheck::bytes(crypto::SecretBytes(32)); }, CompanionError::handshakeFailed());
    const auto key = crypto::X25519PrivateKey::generate();
    expectError([&] { KeyAgreementCheck::agree(key, KeyAgreementCheck::publicKey(ByteVector(32, 0))); },
                CompanionError::handshakeFailed());

    const auto other = crypto::X25519PrivateKey::generate();
    const auto ab = KeyAgreementCheck::agree(key, KeyAgreementCheck::publicKey(other.publicKeyRaw()));
    const auto ba = KeyAgreementCheck::agree(other, KeyAgreementCheck::publicKey(key.publicKeyRaw()));
    EXPECT_EQ(ab, ba);
    EXPECT_EQ(ab.size(), 32u);
}
