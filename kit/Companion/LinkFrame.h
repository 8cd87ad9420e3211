#pragma once
// The unit every framed companion transport carries: one small JSON document
// {"<case>":{"_0":<payload>}} with one of seven cases. Values; thread-safe.

#include <span>
#include <stop_token>
#include <variant>

#include "Base64.h"
#include "Deadline.h"
#include "HandshakeMessages.h"
#include "LinkRefusal.h"
#include "PairingFrames.h"

namespace tarnwick {

class FrameConnection;

// One sealed record of a session's record channel.
struct LinkRecord {
    ByteVector sealed;
    bool operator==(const LinkRecord&) const = default;
};

// Why the Mac drops the connection.
struct LinkRefused {
    LinkRefusal reason;
    bool operator==(const LinkRefused&) const = default;
};

struct LinkFrame {
    using Value = std::variant<PairRequest, PairAccept, ClientHello, ServerHello, ClientFinished, LinkRecord, LinkRefused>;
    Value value;

    template <class T>
    const T* as() const {
        return std::get_if<T>(&value);
    }

    // The compact, key-sorted JSON form. Throws cjson::EncodingError (never for
    // these records in practice).
    ByteVector encoded() const;
    // Reads the JSON form; any failure is CompanionError frameMalformed. Members
    // that name no case are ignored; none or two case members (also the same
    // case twice) are malformed. A refusal is returned as a value here.
    static LinkFrame decode(std::span<const std::uint8_t> bytes);

    bool operator==(const LinkFrame&) const = default;
};

// Encodes the frame and hands it to the connection. An encoding error is
// thrown and nothing is sent.
void sendFrame(FrameConnection& connection, const LinkFrame& frame);

// The next frame of the connection. A peer's refusal is thrown as
// CompanionError refusedByPeer(reason); bytes that are not a link frame as
// frameMalformed; the connection's own errors pass through unchanged.
LinkFrame receiveFrame(FrameConnection& connection, std::stop_token stop = {}, Deadline deadline = {});

}  // namespace tarnwick
