#pragma once
// Everything the desktop and the phone say to each other after the handshake:
// one of 22 kinds, each with exactly one payload record, written as
// {"payload": ..., "type": "<kind>"}. A plain value.

#include <type_traits>
#include <variant>

#include "Action.h"
#include "AgentEvent.h"
#include "Companion/MessageKind.h"
#include "Hello.h"
#include "IntruderPhoto.h"
#include "PhoneControls.h"
#include "Proximity.h"
#include "RemoteInput.h"
#include "Status.h"
#include "UnlockMessages.h"

namespace tarnwick {

class Message {
public:
    // In the order of MessageKind: the alternative's index is the kind.
    using Payload =
        std::variant<Hello, Status, Lock, UnlockRequest, UnlockChallenge, UnlockResponse, UnlockResult, Unpair,
                     AgentEvent, AgentDecision, Action, Alert, IntruderPhoto, ProximityProbe, ProximityReport, AppIcon,
                     AppIconRequest, ActionResult, PointerInput, KeyboardInput, TrackpadSession, TextInputFocus>;
    static_assert(std::variant_size_v<Payload> == kAllMessageKinds.size());

    template <class T, class = std::enable_if_t<std::is_constructible_v<Payload, T&&> &&
                                                !std::is_same_v<std::decay_t<T>, Message>>>
    Message(T&& payload) : payload_(std::forward<T>(payload)) {}

    MessageKind kind() const { return static_cast<MessageKind>(payload_.index()); }
    const Payload& payload() const { return payload_; }

    template <class T>
    const T* as() const {
        return std::get_if<T>(&payload_);
    }

    bool operator==(const Message&) const = default;

private:
    Payload payload_;
};

}  // namespace tarnwick

template <>
struct tarnwick::cjson::Codec<tarnwick::Message> {
    static Json encode(const Message& m);
    static Message decode(const Json& j);
};
