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

std::vector<ByteVector> FrameDecoder::append(std::span<const std::uint8_t> data) {
    if (tooLarge_) throw CompanionError::frameTooLarge(*tooLarge_);

    // Reclaim consumed bytes only when they outweigh the unread ones, so each
    // byte is moved a bounded number of times over the life of the stream.
    if (offset_ > 0 && offset_ >= buffer_.size() - offset_) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
        offset_ = 0;
    }
    buffer_.insert(buffer_.end(), data.begin(), data.end());

    std::vector<ByteVector> frames;
    while (buffer_.size() - offset_ >= 4) {
        const std::uint8_t* p = buffer_.data() + offset_;
        const std::uint32_t n = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
        if (n > maxFrameSize_) {
            tooLarge_ = n;
            if (frames.empty()) throw CompanionError::frameTooLarge(n);
            return frames;
        }
        if (buffer_.size() - offset_ < 4 + std::size_t{n}) break;
        frames.emplace_back(p + 4, p + 4 + n);
        offset_ += 4 + std::size_t{n};
    }
    if (offset_ == buffer_.size()) {
        buffer_.clear();
        offset_ = 0;
    }
    return frames;
}

}  // namespace tarnwick
