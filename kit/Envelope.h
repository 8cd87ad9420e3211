#pragma once
// One companion message on the wire: protocol version, a fresh identifier,
// the sending time and the message. Coding only; the version is checked by
// the session that receives it (the message is read first).

#include <cstdint>
#include <span>
#include <string_view>

#include "Iso8601.h"
#include "Message.h"
#include "Uuid.h"

namespace tarnwick {

struct Envelope {
    static constexpr std::int64_t currentVersion = 1;

    std::int64_t version = currentVersion;
    Uuid id;
    Date sentAt;
    Message message;

    // The envelope as the companion writer writes it. Throws
    // cjson::EncodingError for a non-finite number anywhere; nothing is made.
    ByteVector encoded() const;
    // Throws cjson::DecodingError; never returns a partial envelope, and does
    // not check the version.
    static Envelope decode(std::span<const std::uint8_t> data);
    static Envelope decode(std::string_view text);

    bool operator==(const Envelope&) const = default;
};

}  // namespace tarnwick

template <>
struct tarnwick::cjson::Codec<tarnwick::Envelope> {
    static Json encode(const Envelope& e) { return encode(e.version, e.id, e.sentAt, e.message); }
    // The same for a message the caller keeps: a status is large, and a copy
    // of it only to be written out would cost as much as writing it.
    static Json encode(std::int64_t version, const Uuid& id, const Date& sentAt, const Message& message) {
        Json j = Json::object();
        put(j, "version", version);
        put(j, "id", id);
        put(j, "sentAt", sentAt);
        put(j, "message", message);
        return j;
    }
    static Envelope decode(const Json& j) {
        return {field<std::int64_t>(j, "version"), field<Uuid>(j, "id"), field<Date>(j, "sentAt"),
                field<Message>(j, "message")};
    }
};
