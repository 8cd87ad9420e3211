#include "SignatureCheck.h"

#include "../Crypto/P256.h"

namespace tarnwick {

bool SignatureCheck::isValid(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> data,
                             std::span<const std::uint8_t> publicKey) noexcept {
    return crypto::p256::verify(signature, data, publicKey);
}

}  // namespace tarnwick
