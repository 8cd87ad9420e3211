#pragma once
// The X25519 checks every agreement of the handshake and of pairing goes
// through, so that a bad or low-order key is always `handshakeFailed` and
// never an unmapped library error. Stateless; safe from any thread.

#include <cstdint>
#include <span>
#include <utility>

#include "../Crypto/X25519.h"

namespace tarnwick {

struct KeyAgreementCheck {
    // The secret itself; throws CompanionError::handshakeFailed when every
    // byte is zero.
    static const crypto::SecretBytes& bytes(const crypto::SecretBytes& sharedSecret);

    // A raw X25519 public key: exactly 32 bytes that the library accepts.
    // Anything else throws CompanionError::handshakeFailed.
    static crypto::X25519PublicKey publicKey(std::span<const std::uint8_t> raw);

    // The checked shared secret of `key` and `peer`. The library refuses an
    // all-zero result itself; that refusal is handshakeFailed as well.
    static crypto::SecretBytes agree(const crypto::X25519PrivateKey& key, const crypto::X25519PublicKey& peer);
    // The same for two peers of one key, in order.
    static std::pair<crypto::SecretBytes, crypto::SecretBytes> agree(const crypto::X25519PrivateKey& key,
                                                                     const crypto::X25519PublicKey& first,
                                                                     const crypto::X25519PublicKey& second);
};

}  // namespace tarnwick
