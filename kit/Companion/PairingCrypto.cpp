#include "PairingCrypto.h"

#include <algorithm>

#include "../Crypto/ChaChaPoly.h"
#include "../Crypto/Mac.h"
#include "Bytes.h"
#include "ProtocolLabels.h"

namespace tarnwick {

namespace {

void append(ByteVector& out, const ByteVector& part) {
    out.insert(out.end(), part.begin(), part.end());
}

std::span<const std::uint8_t> uuidBytes(const Uuid& id) {
    return id.bytes();
}

}  // namespace

const std::array<std::uint8_t, 12>& PairingCrypto::nonce() {
    static const std::array<std::uint8_t, 12> zero{};
    return zero;
}

ByteVector PairingCrypto::sealBytes(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> key,
                                    std::span<const std::uint8_t> aad) {
    const ByteVector sealed = crypto::chachapoly::seal(key, nonce(), aad, plaintext);
    ByteVector box(nonce().size() + sealed.size());
    std::copy(nonce().begin(), nonce().end(), box.begin());
    std::copy(sealed.begin(), sealed.end(), box.begin() + static_cast<std::ptrdiff_t>(nonce().size()));
    return box;
}

ByteVector PairingCrypto::openBytes(std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> key,
                                    std::span<const std::uint8_t> aad) {
    if (sealed.size() < kBoxOverhead) throw CompanionError::decryptionFailed();
    // The box names its own nonce; ours always writes zeros, but a peer's box
    // is opened as it is.
    auto plaintext = crypto::chachapoly::open(key, sealed.first(12), aad, sealed.subspan(12));
    if (!plaintext) throw CompanionError::decryptionFailed();
    return std::move(*plaintext);
}

ByteVector PairingCrypto::keyInfo(const Uuid& macID, std::span<const std::uint8_t> macKey,
                                  std::span<const std::uint8_t> ephemeralKey) {
    ByteVector info;
    append(info, Bytes::field(labels::pair));
    append(info, Bytes::field(uuidBytes(macID)));
    append(info, Bytes::field(macKey));
    append(info, Bytes::field(ephemeralKey));
    return info;
}

PairingCrypto::Keys PairingCrypto::deriveKeys(const crypto::SecretBytes& sharedSecret,
                                              std::span<const std::uint8_t> secret, const Uuid& macID,
                                              std::span<const std::uint8_t> macKey,
                                              std::span<const std::uint8_t> ephemeralKey) {
    const crypto::SecretBytes okm = crypto::hkdfSha256(sharedSecret, secret, keyInfo(macID, macKey, ephemeralKey), 64);
    return Keys{okm.slice(0, 32), okm.slice(32, 32)};
}

ByteVector PairingCrypto::proofTranscript(const Uuid& macID, std::span<const std::uint8_t> macKey,
                                          std::span<const std::uint8_t> ephemeralKey, const Uuid& phoneID,
                                          std::span<const std::uint8_t> transportKey,
                                          std::span<const std::uint8_t> signingKey) {
    ByteVector t;
    append(t, Bytes::field(labels::pairProof));
    append(t, Bytes::field(uuidBytes(macID)));
    append(t, Bytes::field(macKey));
    append(t, Bytes::field(ephemeralKey));
    append(t, Bytes::field(uuidBytes(phoneID)));
    append(t, Bytes::field(transportKey));
    append(t, Bytes::field(signingKey));
    return t;
}

}  // namespace tarnwick

namespace tarnwick::cjson {

Json Codec<PairRequestBody>::encode(const PairRequestBody& v) {
    Json j = Json::object();
    put(j, "phoneID", v.phoneID);
    put(j, "phoneName", v.phoneName);
    put(j, "transportKey", v.transportKey);
    put(j, "signingKey", v.signingKey);
    put(j, "proof", v.proof);
    return j;
}

PairRequestBody Codec<PairRequestBody>::decode(const Json& j) {
    object(j);
    return {field<Uuid>(j, "phoneID"), field<std::string>(j, "phoneName"), field<ByteVector>(j, "transportKey"),
            field<ByteVector>(j, "signingKey"), field<ByteVector>(j, "proof")};
}

Json Codec<PairAcceptBody>::encode(const PairAcceptBody& v) {
    Json j = Json::object();
    put(j, "macID", v.macID);
    put(j, "macName", v.macName);
    put(j, "phoneID", v.phoneID);
    return j;
}

PairAcceptBody Codec<PairAcceptBody>::decode(const Json& j) {
    object(j);
    return {field<Uuid>(j, "macID"), field<std::string>(j, "macName"), field<Uuid>(j, "phoneID")};
}

}  // namespace tarnwick::cjson
