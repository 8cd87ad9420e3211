#include "SecretBytes.h"

#include <openssl/crypto.h>

#include <stdexcept>

namespace tarnwick::crypto {

void wipe(std::span<std::uint8_t> bytes) noexcept {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    // CRYPTO_memcmp is OpenSSL's XOR/OR accumulation, kept out of the
    // optimiser's reach so that it cannot be turned into an early exit.
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void SecretBytes::wipe() noexcept {
    crypto::wipe(bytes_);
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
    if (this != &other) {
        wipe();
        bytes_ = other.bytes_;
    }
    return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        wipe();
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
    }
    return *this;
}

SecretBytes SecretBytes::slice(std::size_t from, std::size_t count) const {
    if (from > bytes_.size() || count > bytes_.size() - from) throw std::out_of_range("secret slice");
    return SecretBytes(std::span<const std::uint8_t>(bytes_).subspan(from, count));
}

bool SecretBytes::operator==(const SecretBytes& other) const {
    return constantTimeEqual(bytes_, other.bytes_);
}

}  // namespace tarnwick::crypto
