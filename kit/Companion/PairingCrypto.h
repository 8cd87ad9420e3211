#pragma once
// The building blocks of the pairing exchange, shared by the Mac's offer and
// the phone's side: the two sealed bodies, the key schedule that turns one
// X25519 agreement and the invitation's secret into the two pairing keys, and
// the proof transcript the phone signs. Stateless; any thread.
//
// Every box of one exchange uses the all-zero nonce. That is safe only
// because each key seals exactly one message: both keys come from a fresh
// ephemeral key of the phone, and phoneToMac seals only the request body,
// macToPhone only the accept body.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "../Base64.h"
#include "../Crypto/SecretBytes.h"
#include "../Uuid.h"
#include "CompanionError.h"
#include "CompanionJson.h"

namespace tarnwick {

// Inside PairRequest.sealed: who the phone is and its proof.
struct PairRequestBody {
    Uuid phoneID;
    std::string phoneName;    // as the phone has it, uncut
    ByteVector transportKey;  // X25519, raw 32 bytes
    ByteVector signingKey;    // P-256, X9.63, 65 bytes
    ByteVector proof;         // raw 64-byte ECDSA signature of the proof transcript
};

// Inside PairAccept.sealed: the Mac's answer.
struct PairAcceptBody {
    Uuid macID;
    std::string macName;  // as the invitation carries it
    Uuid phoneID;         // the accepted phone
};

struct PairingCrypto {
    static constexpr std::size_t kBoxOverhead = 12 + 16;  // nonce and tag

    struct Keys {
        crypto::SecretBytes phoneToMac;  // seals the request body
        crypto::SecretBytes macToPhone;  // seals the accept body
    };

    static const std::array<std::uint8_t, 12>& nonce();

    // The value's companion JSON, sealed under `key` with the zero nonce and
    // `aad`; returns nonce || ciphertext || tag. Throws cjson::EncodingError
    // or crypto::CryptoError.
    template <class T>
    static ByteVector seal(const T& value, std::span<const std::uint8_t> key, std::span<const std::uint8_t> aad) {
        return sealBytes(asBytes(cjson::encode(value)), key, aad);
    }

    // Opens a box and reads its JSON as T. A box that is too short or whose
    // tag fails: decryptionFailed. A plaintext that is not a T: frameMalformed.
    template <class T>
    static T open(std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> key,
                  std::span<const std::uint8_t> aad) {
        const ByteVector plaintext = openBytes(sealed, key, aad);
        try {
            return cjson::decode<T>(
                std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
        } catch (const cjson::DecodingError&) {
            throw CompanionError::frameMalformed();
        }
    }

    static ByteVector sealBytes(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> key,
                                std::span<const std::uint8_t> aad);
    static ByteVector openBytes(std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> key,
                                std::span<const std::uint8_t> aad);

    // The 112-byte info: field(pair label), field(macID), field(macKey),
    // field(ephemeralKey).
    static ByteVector keyInfo(const Uuid& macID, std::span<const std::uint8_t> macKey,
                              std::span<const std::uint8_t> ephemeralKey);

    // HKDF-SHA256 of the checked agreement, salted with the invitation's
    // secret, 64 bytes: phoneToMac first, macToPhone second.
    static Keys deriveKeys(const crypto::SecretBytes& sharedSecret, std::span<const std::uint8_t> secret,
                           const Uuid& macID, std::span<const std::uint8_t> macKey,
                           std::span<const std::uint8_t> ephemeralKey);

    // The 243-byte transcript the phone signs: field(proof label), then the
    // Mac's id and key, the ephemeral key, the phone's id, transport key and
    // signing key, each as a field.
    static ByteVector proofTranscript(const Uuid& macID, std::span<const std::uint8_t> macKey,
                                      std::span<const std::uint8_t> ephemeralKey, const Uuid& phoneID,
                                      std::span<const std::uint8_t> transportKey,
                                      std::span<const std::uint8_t> signingKey);
};

}  // namespace tarnwick

template <>
struct tarnwick::cjson::Codec<tarnwick::PairRequestBody> {
    static Json encode(const PairRequestBody& v);
    static PairRequestBody decode(const Json& j);
};

template <>
struct tarnwick::cjson::Codec<tarnwick::PairAcceptBody> {
    static Json encode(const PairAcceptBody& v);
    static PairAcceptBody decode(const Json& j);
};
