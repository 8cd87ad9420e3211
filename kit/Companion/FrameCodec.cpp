#include "FrameCodec.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "CompanionError.h"

namespace tarnwick {

std::array<std::uint8_t, 4> FrameCodec::header(std::size_t n) {
    if (n > std::numeric_limits<std::uint32_t>::max()) throw CompanionError::frameTooLarge(static_cast<std::int64_t>(n));
    return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n)};
}

ByteVector FrameCodec::encode(std::span<const std::uint8_t> payload) {
    const auto h = header(payload.size());
    ByteVector out(h.size() + payload.size());
    std::copy(payload.begin(), payload.end(), std::copy(h.begin(), h.end(), out.begin()));
    return out;
}

namespace {

std::uint32_t lengthAt(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

}  // namespace

std::vector<ByteVector> FrameDecoder::append(std::span<const std::uint8_t> data) {
    if (tooLarge_) throw CompanionError::frameTooLarge(*tooLarge_);

    std::vector<ByteVector> frames;
    // Stops the stream for good at a header over the limit; throws unless
    // frames completed before it are to be handed out first.
    const auto refuse = [&](std::uint32_t n) {
        tooLarge_ = n;
        if (frames.empty()) throw CompanionError::frameTooLarge(n);
    };
    const auto take = [&](std::size_t count) {
        const auto part = data.first(std::min(count, data.size()));
        buffer_.insert(buffer_.end(), part.begin(), part.end());
        data = data.subspan(part.size());
    };

    // A frame begun in an earlier piece takes from this one only the bytes it
    // still lacks.
    if (!buffer_.empty()) {
        if (buffer_.size() < 4) take(4 - buffer_.size());
        if (buffer_.size() < 4) return frames;
        const std::uint32_t n = lengthAt(buffer_.data());
        if (n > maxFrameSize_) {
            refuse(n);
            return frames;
        }
        take(4 + std::size_t{n} - buffer_.size());
        if (buffer_.size() < 4 + std::size_t{n}) return frames;
        frames.emplace_back(buffer_.begin() + 4, buffer_.end());
        buffer_.clear();
    }

    // Whole frames straight from the piece: each byte is copied once, into
    // its frame; only an unfinished frame at the end is kept.
    while (data.size() >= 4) {
        const std::uint32_t n = lengthAt(data.data());
        if (n > maxFrameSize_) {
            refuse(n);
            return frames;
        }
        if (data.size() < 4 + std::size_t{n}) break;
        frames.emplace_back(data.begin() + 4, data.begin() + 4 + n);
        data = data.subspan(4 + std::size_t{n});
    }
    buffer_.assign(data.begin(), data.end());
    return frames;
}

}  // namespace tarnwick
