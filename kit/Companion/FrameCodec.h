#pragma once
// The frame format of every companion transport: a 4-byte big-endian payload
// length, then the payload. Writing checks only what the 4 bytes can say;
// the size limit is the reader's business.
//
// FrameDecoder reassembles frames from arbitrary pieces of a stream. It keeps a
// read offset into its buffer instead of erasing consumed bytes from the front,
// so one 2 MiB frame arriving in small reads and thousands of tiny frames in one
// read both decode in time linear in the bytes. A declared length above the
// limit is refused before any room is made for it. Not thread-safe: one owner
// feeds it from one thread at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Base64.h"

namespace tarnwick {

namespace FrameCodec {

// The frame limit of the TCP transport (2 MiB).
inline constexpr std::size_t maxFrameSize = 2'097'152;

// The 4-byte header for a payload of n bytes. Throws CompanionError
// frameTooLarge(n) for n of 2^32 or more: such a length would wrap and the
// peer would read a different frame than we meant to write.
std::array<std::uint8_t, 4> header(std::size_t n);

// Header and payload. Throws as header() does.
ByteVector encode(std::span<const std::uint8_t> payload);

}  // namespace FrameCodec

class FrameDecoder {
public:
    explicit FrameDecoder(std::size_t maxFrameSize) : maxFrameSize_(maxFrameSize) {}

    // Adds the next piece of the stream and returns the payloads of every frame
    // it completes, in stream order. When a header declares more than the limit:
    // if frames completed earlier in this same piece, they are returned and the
    // decoder is left stuck (see tooLarge()); otherwise CompanionError
    // frameTooLarge(length) is thrown. A stuck decoder throws on every call.
    std::vector<ByteVector> append(std::span<const std::uint8_t> data);

    // The declared length that stuck the decoder, if any. Transports check this
    // after delivering what append() returned.
    std::optional<std::uint32_t> tooLarge() const { return tooLarge_; }

    std::size_t maxFrameSize() const { return maxFrameSize_; }
    std::size_t bufferedBytes() const { return buffer_.size(); }

private:
    std::size_t maxFrameSize_;
    // The start of a frame that no piece so far has completed, and nothing
    // else: complete frames are taken straight from the piece that holds them.
    ByteVector buffer_;
    std::optional<std::uint32_t> tooLarge_;
};

}  // namespace tarnwick
