#include "Handshake.h"

#include "../Crypto/Mac.h"
#include "../Crypto/SecretBytes.h"
#include "Bytes.h"
#include "CompanionError.h"
#include "KeyAgreementCheck.h"
#include "ProtocolLabels.h"

namespace tarnwick {

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::string_view kServerRole = "server";
constexpr std::string_view kClientRole = "client";

void append(ByteVector& out, const ByteVector& part) {
    out.insert(out.end(), part.begin(), part.end());
}

std::span<const std::uint8_t> uuidBytes(const Uuid& id) {
    return id.bytes();
}

}  // namespace

ByteVector HandshakeCrypto::transcriptInput(const TranscriptParts& p) {
    ByteVector out;
    append(out, Bytes::field(labels::session));
    append(out, Bytes::field(uuidBytes(p.macID)));
    append(out, Bytes::field(uuidBytes(p.phoneID)));
    append(out, Bytes::field(p.macStaticKey));
    append(out, Bytes::field(p.phoneStaticKey));
    append(out, Bytes::field(p.phoneEphemeralKey));
    append(out, Bytes::field(p.macEphemeralKey));
    return out;
}

ByteVector HandshakeCrypto::transcript(const TranscriptParts& parts) {
    return Bytes::sha256({transcriptInput(parts)});
}

HandshakeCrypto::Derived HandshakeCrypto::derive(const crypto::SecretBytes& ee, const crypto::SecretBytes& es,
                                                 const crypto::SecretBytes& se, const crypto::SecretBytes& ss,
                                                 ByteVector transcript) {
    crypto::SecretBytes ikm(ee.size() + es.size() + se.size() + ss.size());
    std::size_t at = 0;
    for (const auto* part : {&ee, &es, &se, &ss}) {
        std::copy(part->span().begin(), part->span().end(), ikm.data() + at);
        at += part->size();
    }
    const auto okm = crypto::hkdfSha256(ikm, transcript, asBytes(labels::session), 4 * kKeySize);
    return {okm.slice(0, kKeySize), okm.slice(32, kKeySize), okm.slice(64, kKeySize), okm.slice(96, kKeySize),
            std::move(transcript)};
}

ByteVector HandshakeCrypto::confirmation(std::span<const std::uint8_t> key, std::span<const std::uint8_t> transcript,
                                         std::string_view role) {
    ByteVector message(transcript.begin(), transcript.end());
    const auto roleBytes = asBytes(role);
    message.insert(message.end(), roleBytes.begin(), roleBytes.end());
    const auto tag = crypto::hmacSha256(key, message);
    return ByteVector(tag.begin(), tag.end());
}

// ---- responder ----------------------------------------------------------------

HandshakeResponder::HandshakeResponder(const ClientHello& hello, const MacIdentity& identity,
                                       const PairedPhoneLookup& pairedPhone)
    : HandshakeResponder(hello, identity, pairedPhone, crypto::X25519PrivateKey::generate()) {}

HandshakeResponder::HandshakeResponder(const ClientHello& hello, const MacIdentity& identity,
                                       const PairedPhoneLookup& pairedPhone,
                                       const crypto::X25519PrivateKey& ephemeral) {
    if (hello.version != 1) throw CompanionError::handshakeFailed();
    if (hello.macID != identity.deviceID) throw CompanionError::wrongPeer();
    auto record = pairedPhone(hello.phoneID);
    if (!record) throw CompanionError::unpairedDevice();
    phone_ = std::move(*record);

    const auto phoneStatic = KeyAgreementCheck::publicKey(phone_.transportPublicKey);
    const auto phoneEphemeral = KeyAgreementCheck::publicKey(hello.ephemeralKey);
    serverHello_.ephemeralKey = ephemeral.publicKeyRaw();

    const ByteVector macStaticKey = identity.publicKeyData();
    ByteVector transcript =
        HandshakeCrypto::transcript({identity.deviceID, phone_.deviceID, macStaticKey, phone_.transportPublicKey,
                                     hello.ephemeralKey, serverHello_.ephemeralKey});

    const auto [ee, se] = KeyAgreementCheck::agree(ephemeral, phoneEphemeral, phoneStatic);
    const auto [es, ss] = KeyAgreementCheck::agree(identity.privateKey, phoneEphemeral, phoneStatic);

    derived_ = HandshakeCrypto::derive(ee, es, se, ss, std::move(transcript));
    serverHello_.confirmation = HandshakeCrypto::confirmation(derived_.macConfirm, derived_.transcript, kServerRole);
}

SessionKeys HandshakeResponder::finish(const ClientFinished& clientFinished) const {
    const auto expected = HandshakeCrypto::confirmation(derived_.phoneConfirm, derived_.transcript, kClientRole);
    if (!crypto::constantTimeEqual(expected, clientFinished.confirmation)) throw CompanionError::handshakeFailed();
    return {derived_.macToPhone, derived_.phoneToMac, derived_.transcript};
}

// ---- initiator ----------------------------------------------------------------

HandshakeInitiator::HandshakeInitiator(PhoneIdentity phone, PairedMac mac)
    : HandshakeInitiator(std::move(phone), std::move(mac), crypto::X25519PrivateKey::generate()) {}

HandshakeInitiator::HandshakeInitiator(PhoneIdentity phone, PairedMac mac, crypto::X25519PrivateKey ephemeral)
    : phone_(std::move(phone)), mac_(std::move(mac)), ephemeral_(std::move(ephemeral)) {
    hello_ = {1, phone_.deviceID, mac_.deviceID, ephemeral_.publicKeyRaw()};
}

HandshakeInitiator::Finished HandshakeInitiator::finish(const ServerHello& serverHello) const {
    const auto macStatic = KeyAgreementCheck::publicKey(mac_.publicKey);
    const auto macEphemeral = KeyAgreementCheck::publicKey(serverHello.ephemeralKey);

    const ByteVector phoneStaticKey = phone_.transportPublicKeyData();
    ByteVector transcript = HandshakeCrypto::transcript({mac_.deviceID, phone_.deviceID, mac_.publicKey, phoneStaticKey,
                                                         hello_.ephemeralKey, serverHello.ephemeralKey});

    const auto [ee, es] = KeyAgreementCheck::agree(ephemeral_, macEphemeral, macStatic);
    const auto [se, ss] = KeyAgreementCheck::agree(phone_.transportKey, macEphemeral, macStatic);

    const auto derived = HandshakeCrypto::derive(ee, es, se, ss, std::move(transcript));
    const auto expected = HandshakeCrypto::confirmation(derived.macConfirm, derived.transcript, kServerRole);
    if (!crypto::constantTimeEqual(expected, serverHello.confirmation)) throw CompanionError::handshakeFailed();
    return {ClientFinished{HandshakeCrypto::confirmation(derived.phoneConfirm, derived.transcript, kClientRole)},
            SessionKeys{derived.phoneToMac, derived.macToPhone, derived.transcript}};
}

}  // namespace tarnwick
