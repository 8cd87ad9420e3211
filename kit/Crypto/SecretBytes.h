#pragma once
// Bytes that must not linger: keys, shared secrets, derived key material.
// The buffer is wiped when the value is destroyed or overwritten, and equality
// runs in constant time for equal lengths (lengths are not secret). A moved-
// from value is empty. Not thread-safe for concurrent mutation; copies are
// independent.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarnwick::crypto {

class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size) : bytes_(size, 0) {}
    explicit SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
    SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
    SecretBytes& operator=(const SecretBytes& other);
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes() { wipe(); }

    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::span<const std::uint8_t> span() const { return bytes_; }
    std::span<std::uint8_t> mutableSpan() { return bytes_; }
    operator std::span<const std::uint8_t>() const { return bytes_; }

    // The bytes from..from+count as a new secret.
    SecretBytes slice(std::size_t from, std::size_t count) const;

    bool operator==(const SecretBytes& other) const;

private:
    void wipe() noexcept;

    // Never resized after construction, so no stale copy is left behind by a
    // reallocation.
    std::vector<std::uint8_t> bytes_;
};

// Wipes a buffer that held secret or unauthenticated bytes, in a way the
// optimiser cannot drop as a dead store.
void wipe(std::span<std::uint8_t> bytes) noexcept;

// Equal lengths and equal bytes. False at once for different lengths (lengths
// are not secret); otherwise every byte is compared, with no early exit, so
// the time does not tell where the first difference lies. Two empty values
// are equal.
bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

}  // namespace tarnwick::crypto
