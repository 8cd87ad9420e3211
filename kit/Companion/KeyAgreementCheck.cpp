#include "KeyAgreementCheck.h"

#include "CompanionError.h"

namespace tarnwick {

const crypto::SecretBytes& KeyAgreementCheck::bytes(const crypto::SecretBytes& sharedSecret) {
    std::uint8_t any = 0;
    for (const auto b : sharedSecret.span()) any |= b;
    if (any == 0) throw CompanionError::handshakeFailed();
    return sharedSecret;
}

crypto::X25519PublicKey KeyAgreementCheck::publicKey(std::span<const std::uint8_t> raw) {
    auto key = crypto::X25519PublicKey::fromRaw(raw);
    if (!key) throw CompanionError::handshakeFailed();
    return std::move(*key);
}

crypto::SecretBytes KeyAgreementCheck::agree(const crypto::X25519PrivateKey& key, const crypto::X25519PublicKey& peer) {
    auto secret = key.agree(peer);
    if (!secret) throw CompanionError::handshakeFailed();
    bytes(*secret);
    return std::move(*secret);
}

std::pair<crypto::SecretBytes, crypto::SecretBytes> KeyAgreementCheck::agree(const crypto::X25519PrivateKey& key,
                                                                             const crypto::X25519PublicKey& first,
                                                                             const crypto::X25519PublicKey& second) {
    auto [a, b] = key.agree(first, second);
    if (!a || !b) throw CompanionError::handshakeFailed();
    bytes(*a);
    bytes(*b);
    return {std::move(*a), std::move(*b)};
}

}  // namespace tarnwick
