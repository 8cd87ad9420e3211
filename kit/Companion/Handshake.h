#pragma once
// The three-message session handshake between a paired phone (initiator)
// and the Mac (responder): static X25519 keys from pairing authenticate both
// ends, fresh ephemeral keys give each session new keys. Pure computation:
// no I/O, no state beyond the values below. Each value is used by one thread
// at a time; construct, send, then finish once with the peer's answer
// (finishing twice gives the same result).
//
// Failures throw CompanionError (handshakeFailed, wrongPeer, unpairedDevice);
// a failure of OpenSSL itself throws crypto::CryptoError. Nothing is stored on
// failure.

#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "../Crypto/SecretBytes.h"
#include "../Crypto/X25519.h"
#include "DeviceIdentity.h"
#include "HandshakeMessages.h"
#include "PairedDevices.h"

namespace tarnwick {

struct HandshakeCrypto {
    // What both sides derive: the four keys cut from the key derivation
    // output, and the transcript hash.
    struct Derived {
        crypto::SecretBytes phoneToMac;    // bytes 0..31
        crypto::SecretBytes macToPhone;    // bytes 32..63
        crypto::SecretBytes macConfirm;    // bytes 64..95
        crypto::SecretBytes phoneConfirm;  // bytes 96..127
        ByteVector transcript;             // 32 bytes
    };

    struct TranscriptParts {
        Uuid macID;
        Uuid phoneID;
        std::span<const std::uint8_t> macStaticKey;
        std::span<const std::uint8_t> phoneStaticKey;
        std::span<const std::uint8_t> phoneEphemeralKey;
        std::span<const std::uint8_t> macEphemeralKey;
    };

    // The seven length-prefixed fields the transcript hashes: the session
    // label, the Mac's and the phone's ids, their static keys, the phone's and
    // the Mac's ephemeral keys.
    static ByteVector transcriptInput(const TranscriptParts& parts);
    // SHA-256 of transcriptInput.
    static ByteVector transcript(const TranscriptParts& parts);

    // HKDF-SHA256 over ee || es || se || ss, salted with the transcript, with
    // the session label as info; 128 bytes cut into the four keys.
    static Derived derive(const crypto::SecretBytes& ee, const crypto::SecretBytes& es, const crypto::SecretBytes& se,
                          const crypto::SecretBytes& ss, ByteVector transcript);

    // HMAC-SHA256 under `key` of the transcript followed by the role text
    // ("server" for the Mac, "client" for the phone).
    static ByteVector confirmation(std::span<const std::uint8_t> key, std::span<const std::uint8_t> transcript,
                                   std::string_view role);
};

// The Mac's side, built from a received hello.
class HandshakeResponder {
public:
    // Looks up the paired record of a phone id; called once per handshake.
    using PairedPhoneLookup = std::function<std::optional<PairedPhone>(const Uuid& phoneID)>;

    HandshakeResponder(const ClientHello& hello, const MacIdentity& identity, const PairedPhoneLookup& pairedPhone);
    // The same with a given ephemeral key instead of a fresh one; for
    // known-answer tests only: reusing an ephemeral key voids the handshake's
    // forward secrecy.
    HandshakeResponder(const ClientHello& hello, const MacIdentity& identity, const PairedPhoneLookup& pairedPhone,
                       const crypto::X25519PrivateKey& ephemeral);

    const ServerHello& serverHello() const { return serverHello_; }
    const PairedPhone& phone() const { return phone_; }

    // Checks the phone's confirmation in constant time; throws handshakeFailed
    // when it differs (any other length differs).
    SessionKeys finish(const ClientFinished& clientFinished) const;

private:
    ServerHello serverHello_;
    PairedPhone phone_;
    HandshakeCrypto::Derived derived_;
};

// The phone's side.
class HandshakeInitiator {
public:
    struct Finished {
        ClientFinished clientFinished;
        SessionKeys keys;
    };

    // Makes a fresh ephemeral key and the hello to send. Never fails short of
    // OpenSSL failing.
    HandshakeInitiator(PhoneIdentity phone, PairedMac mac);
    // With a given ephemeral key; for known-answer tests only (see above).
    HandshakeInitiator(PhoneIdentity phone, PairedMac mac, crypto::X25519PrivateKey ephemeral);

    const ClientHello& hello() const { return hello_; }
    const PhoneIdentity& phone() const { return phone_; }
    const PairedMac& mac() const { return mac_; }

    // Checks the Mac's confirmation; throws handshakeFailed for a bad key,
    // an all-zero agreement or a wrong confirmation.
    Finished finish(const ServerHello& serverHello) const;

private:
    ClientHello hello_;
    PhoneIdentity phone_;
    PairedMac mac_;
    crypto::X25519PrivateKey ephemeral_;
};

}  // namespace tarnwick
