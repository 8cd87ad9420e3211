#pragma once
// How large a message becomes on the wire, so that a sender can refuse one
// that its transport cannot carry before sealing it (a frame over the limit
// would make the peer drop the whole connection).
//
// The road: envelope JSON -> sealed record (plaintext + 24 bytes: sequence
// number and tag) -> base64 inside a {"record":{"_0":"..."}} link frame ->
// 4-byte length prefix. The limits apply to the frame payload (the link
// frame), not counting the prefix.

#include <cstddef>
#include <cstdint>

#include "../Message.h"
#include "TransportKind.h"

namespace tarnwick {

struct FrameBudget {
    static constexpr std::size_t bluetoothFrameLimit = 65'536;
    static constexpr std::size_t networkFrameLimit = 2'097'152;
    static constexpr std::size_t recordOverhead = 24;
    static constexpr std::size_t lengthPrefix = 4;

    static constexpr std::size_t frameLimit(TransportKind transport) {
        return transport == TransportKind::bluetooth ? bluetoothFrameLimit : networkFrameLimit;
    }
    // The link frame's length for an envelope plaintext of this many bytes.
    static constexpr std::size_t linkFrameSize(std::size_t plaintextBytes) {
        const std::size_t sealed = plaintextBytes + recordOverhead;
        return 20 + 4 * ((sealed + 2) / 3);  // {"record":{"_0":"  base64  "}}
    }
    // The envelope plaintext of a message as a session would send it (the
    // identifier and the date have fixed widths, so any values do).
    static std::size_t envelopeSize(const Message& message);
    // Bytes handed to the transport for this message, length prefix included.
    // Throws cjson::EncodingError like sending would.
    static std::size_t framedSize(const Message& message) {
        return lengthPrefix + linkFrameSize(envelopeSize(message));
    }
    static bool fits(const Message& message, TransportKind transport) {
        return linkFrameSize(envelopeSize(message)) <= frameLimit(transport);
    }
};

}  // namespace tarnwick
