#pragma once
// The closed vocabulary of companion message kinds, in their wire order.

#include <array>

#include "CompanionJson.h"

namespace tarnwick {

enum class MessageKind {
    hello,
    status,
    lock,
    unlockRequest,
    unlockChallenge,
    unlockResponse,
    unlockResult,
    unpair,
    agentEvent,
    agentDecision,
    action,
    alert,
    intruderPhoto,
    proximityProbe,
    proximityReport,
    appIcon,
    appIconRequest,
    actionResult,
    pointer,
    keyboard,
    trackpadSession,
    textInputFocus,
};

inline constexpr std::array<MessageKind, 22> kAllMessageKinds{
    MessageKind::hello,           MessageKind::status,          MessageKind::lock,
    MessageKind::unlockRequest,   MessageKind::unlockChallenge, MessageKind::unlockResponse,
    MessageKind::unlockResult,    MessageKind::unpair,          MessageKind::agentEvent,
    MessageKind::agentDecision,   MessageKind::action,          MessageKind::alert,
    MessageKind::intruderPhoto,   MessageKind::proximityProbe,  MessageKind::proximityReport,
    MessageKind::appIcon,         MessageKind::appIconRequest,  MessageKind::actionResult,
    MessageKind::pointer,         MessageKind::keyboard,        MessageKind::trackpadSession,
    MessageKind::textInputFocus};

inline constexpr cjson::RawTable<MessageKind> kMessageKindTexts{{
    {MessageKind::hello, "hello"},
    {MessageKind::status, "status"},
    {MessageKind::lock, "lock"},
    {MessageKind::unlockRequest, "unlockRequest"},
    {MessageKind::unlockChallenge, "unlockChallenge"},
    {MessageKind::unlockResponse, "unlockResponse"},
    {MessageKind::unlockResult, "unlockResult"},
    {MessageKind::unpair, "unpair"},
    {MessageKind::agentEvent, "agentEvent"},
    {MessageKind::agentDecision, "agentDecision"},
    {MessageKind::action, "action"},
    {MessageKind::alert, "alert"},
    {MessageKind::intruderPhoto, "intruderPhoto"},
    {MessageKind::proximityProbe, "proximityProbe"},
    {MessageKind::proximityReport, "proximityReport"},
    {MessageKind::appIcon, "appIcon"},
    {MessageKind::appIconRequest, "appIconRequest"},
    {MessageKind::actionResult, "actionResult"},
    {MessageKind::pointer, "pointer"},
    {MessageKind::keyboard, "keyboard"},
    {MessageKind::trackpadSession, "trackpadSession"},
    {MessageKind::textInputFocus, "textInputFocus"},
}};

}  // namespace tarnwick

template <>
struct tarnwick::cjson::Codec<tarnwick::MessageKind> {
    static Json encode(MessageKind v) { return kMessageKindTexts.encode(v); }
    static MessageKind decode(const Json& j) { return kMessageKindTexts.decode(j); }
};
