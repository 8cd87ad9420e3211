#include "QueuedFrame.h"

namespace tarnwick {

QueuedFrame::State QueuedFrame::look(const Stream& stream, std::size_t maxFrame) {
    const std::optional<std::size_t> queued = stream.queued();
    if (!queued) return State::failed;
    if (needed == 0) {
        if (*queued < taken + 4) return State::incomplete;
        // The header, behind the frames taken: a handshake's frames before it
        // are few and small.
        ByteVector head(taken + 4);
        if (stream.peek(head.data(), head.size()) != head.size()) return State::failed;
        const std::uint8_t* header = head.data() + taken;
        const std::size_t length = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                                   (std::size_t{header[2]} << 8) | std::size_t{header[3]};
        needed = 4 + length;
    }
    if (needed - 4 > maxFrame) return State::tooLarge;
    return *queued >= taken + needed ? State::complete : State::incomplete;
}

bool QueuedFrame::copy(const Stream& stream, ByteVector& into) const {
    const std::size_t size = taken + needed;
    if (into.size() < size) into.resize(size);
    return needed > 0 && stream.peek(into.data(), size) == size;
}

}  // namespace tarnwick
