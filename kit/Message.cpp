#include "Message.h"

#include <array>

namespace tarnwick {

namespace {

template <std::size_t I>
Message decodePayload(const cjson::Json& payload) {
    using T = std::variant_alternative_t<I, Message::Payload>;
    return Message(cjson::Codec<T>::decode(payload));
}

template <std::size_t... I>
constexpr auto decoders(std::index_sequence<I...>) {
    return std::array<Message (*)(const cjson::Json&), sizeof...(I)>{&decodePayload<I>...};
}

constexpr auto kDecoders = decoders(std::make_index_sequence<std::variant_size_v<Message::Payload>>());

}  // namespace

}  // namespace tarnwick

namespace tarnwick::cjson {

Json Codec<Message>::encode(const Message& m) {
    Json j = Json::object();
    put(j, "type", m.kind());
    j["payload"] = std::visit([](const auto& p) { return Codec<std::decay_t<decltype(p)>>::encode(p); }, m.payload());
    return j;
}

Message Codec<Message>::decode(const Json& j) {
    const MessageKind kind = field<MessageKind>(j, "type");
    if (kind == MessageKind::unpair) {
        // The payload must be there, but its content is never read: null too.
        if (!j.contains("payload"))
            throw DecodingError(DecodingError::Kind::keyNotFound, "No value associated with key \"payload\".");
        return Message(Unpair{});
    }
    return kDecoders[static_cast<std::size_t>(kind)](required(j, "payload"));
}

}  // namespace tarnwick::cjson
