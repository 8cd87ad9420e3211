#include "CompanionBluetooth.h"

#include <algorithm>

#include "FrameCodec.h"

namespace tarnwick {

std::vector<ByteVector> CompanionBluetooth::chunks(std::span<const std::uint8_t> data, long long chunkSize) {
    const ByteVector frame = FrameCodec::encode(data);
    const std::size_t size =
        chunkSize < static_cast<long long>(minimumChunk) ? minimumChunk : static_cast<std::size_t>(chunkSize);
    std::vector<ByteVector> out;
    out.reserve((frame.size() + size - 1) / size);
    for (std::size_t at = 0; at < frame.size(); at += size) {
        const std::size_t end = std::min(frame.size(), at + size);
        out.emplace_back(frame.begin() + static_cast<std::ptrdiff_t>(at), frame.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return out;
}

}  // namespace tarnwick
