#include "SecretBytes.h"

#include <openssl/crypto.h>

#include <stdexcept>

namespace tarnwick::crypto {

void wipe(std::span<std::uint8_t> bytes) noexcept {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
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
    if (bytes_.size() != other.bytes_.size()) return false;
    if (bytes_.empty()) return true;
    return CRYPTO_memcmp(bytes_.data(), other.bytes_.data(), bytes_.size()) == 0;
}

}  // namespace tarnwick::crypto
