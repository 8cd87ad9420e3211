#pragma once
// How far a frame awaited on a stream is in, its bytes left where they are
// queued: the listener reads none of a handshake's frames until the
// handshake is over, so that a connection it gives up on costs no read of its
// own.
//
// A look asks only how many bytes are queued; the frame's header is looked
// at once, when it is in, and the frame itself only when whole. A frame
// trickled in small pieces so costs one question a piece, not a look at all
// of it that came so far.
//
// Not thread-safe: one owner looks, from one thread at a time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "Base64.h"

namespace tarnwick {

struct QueuedFrame {
    // What the owner's stream offers.
    struct Stream {
        // The bytes queued; none once the stream failed.
        std::function<std::optional<std::size_t>()> queued;
        // Copies at most `size` of the first bytes queued, leaving them
        // queued; how many it copied.
        std::function<std::size_t(std::uint8_t* into, std::size_t size)> peek;
    };
    enum class State { incomplete, complete, tooLarge, failed };

    // Bytes of earlier frames queued before it, handled and still unread.
    std::size_t taken = 0;
    // Bytes that complete the frame, its header included, once its header
    // was seen; 0 before.
    std::size_t needed = 0;

    // Where the frame stands now. A header announcing more than `maxFrame`
    // bytes makes it tooLarge, then and at every later look (`needed` says
    // what it announced).
    State look(const Stream& stream, std::size_t maxFrame);
    // Once complete: the bytes queued up to the frame's end (those taken
    // first) into `into`; false when the stream no longer has them.
    bool copy(const Stream& stream, ByteVector& into) const;
};

}  // namespace tarnwick
