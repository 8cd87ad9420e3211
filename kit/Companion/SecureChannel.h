#pragma once
// The record layer of one companion session: every message travels as one
// ChaCha20-Poly1305 record whose position in the stream is authenticated by
// a per-direction sequence number, so a dropped, replayed, reordered or
// altered record is refused.
//
// Record: 8-byte big-endian sequence number, ciphertext, 16-byte tag.
// Nonce: four zero bytes, then the sequence number. AAD: the record label,
// then the 8-byte sequence header.
//
// A value with no I/O, clock or thread; the owning session serialises every
// call. A failed seal or open changes nothing, so the peer's genuine record
// with the expected number is still accepted afterwards. Errors are
// CompanionError (see seal/open); OpenSSL failing outright is CryptoError.

#include <cstdint>
#include <span>

#include "../Base64.h"
#include "../Crypto/ChaChaPoly.h"
#include "HandshakeMessages.h"

namespace tarnwick {

class SecureChannel {
public:
    // The first number that may not be used: 2^48.
    static constexpr std::uint64_t maxSequence = std::uint64_t{1} << 48;
    static constexpr std::size_t overhead = 24;  // header and tag

    explicit SecureChannel(SessionKeys keys) : keys_(std::move(keys)) {}
    // Starts numbering at the given values instead of 0; lets tests reach the
    // end of the number space without sealing 2^48 records.
    SecureChannel(SessionKeys keys, std::uint64_t sendSequence, std::uint64_t receiveSequence)
        : keys_(std::move(keys)), sendSequence_(sendSequence), receiveSequence_(receiveSequence) {}

    // The record for `plaintext`; advances sendSequence. Throws
    // sequenceExhausted once sendSequence has reached maxSequence.
    ByteVector seal(std::span<const std::uint8_t> plaintext);

    // The plaintext of `record`; advances receiveSequence. Throws, in this
    // order of checks: frameMalformed (shorter than 24 bytes),
    // sequenceViolation(expected, got) (not the next number),
    // sequenceExhausted (number at maxSequence), decryptionFailed (tag).
    ByteVector open(std::span<const std::uint8_t> record);

    std::uint64_t sendSequence() const { return sendSequence_; }
    std::uint64_t receiveSequence() const { return receiveSequence_; }
    const SessionKeys& keys() const { return keys_; }

private:
    SessionKeys keys_;
    std::uint64_t sendSequence_ = 0;
    std::uint64_t receiveSequence_ = 0;
    // One cipher context per direction, kept for the session's life.
    crypto::chachapoly::Context sealer_, opener_;
};

}  // namespace tarnwick
