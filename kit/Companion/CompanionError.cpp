#include "CompanionError.h"

#include <string>

namespace tarnwick {

namespace {

using Code = CompanionError::Code;

std::string describe(Code code, const CompanionError::Payload& payload) {
    std::string s = caseName(code);
    const auto pair = [&](const char* a, auto va, const char* b, auto vb) {
        s.append("(").append(a).append(": ").append(std::to_string(va));
        s.append(", ").append(b).append(": ").append(std::to_string(vb)).append(")");
    };
    const auto single = [&](const std::string& v) { s.append("(").append(v).append(")"); };
    std::visit(
        [&](const auto& p) {
            using P = std::decay_t<decltype(p)>;
            using E = CompanionError;
            if constexpr (std::is_same_v<P, E::InvitationVersion> || std::is_same_v<P, E::EnvelopeVersion>)
                single(std::to_string(p.version));
            else if constexpr (std::is_same_v<P, E::SequenceViolation>)
                pair("expected", p.expected, "got", p.got);
            else if constexpr (std::is_same_v<P, E::FrameLength>)
                single(std::to_string(p.length));
            else if constexpr (std::is_same_v<P, E::InboxOverflow>)
                pair("frames", p.frames, "bytes", p.bytes);
            else if constexpr (std::is_same_v<P, LinkRefusal>)
                single(std::string("TarnwickKit.LinkRefusal.") + kLinkRefusalTexts.text(p));
            else if constexpr (std::is_same_v<P, E::SignalTooWeak>)
                pair("rssi", p.rssi, "threshold", p.threshold);
            else if constexpr (std::is_same_v<P, MessageKind>)
                single(std::string("TarnwickKit.Message.Kind.") + kMessageKindTexts.text(p));
            else if constexpr (std::is_same_v<P, E::KeychainStatus>)
                single(std::to_string(p.status));
        },
        payload);
    return s;
}

}  // namespace

const char* caseName(Code code) {
    switch (code) {
        case Code::invitationUnsupportedVersion:
            return "invitationUnsupportedVersion";
        case Code::sequenceViolation:
            return "sequenceViolation";
        case Code::frameTooLarge:
            return "frameTooLarge";
        case Code::inboxOverflow:
            return "inboxOverflow";
        case Code::versionMismatch:
            return "versionMismatch";
        case Code::refusedByPeer:
            return "refusedByPeer";
        case Code::unlockSignalTooWeak:
            return "unlockSignalTooWeak";
        case Code::messageNotAllowed:
            return "messageNotAllowed";
        case Code::keychain:
            return "keychain";
#define TARNWICK_X(name) \
    case Code::name:     \
        return #name;
            TARNWICK_COMPANION_PLAIN_ERRORS(TARNWICK_X)
#undef TARNWICK_X
    }
    return "unknown";
}

CompanionError::CompanionError(Code code, Payload payload)
    : code_(code), payload_(payload), text_(std::make_shared<const std::string>(describe(code_, payload_))) {}

CompanionError CompanionError::invitationUnsupportedVersion(std::int64_t version) {
    return {Code::invitationUnsupportedVersion, InvitationVersion{version}};
}
CompanionError CompanionError::sequenceViolation(std::uint64_t expected, std::uint64_t got) {
    return {Code::sequenceViolation, SequenceViolation{expected, got}};
}
CompanionError CompanionError::frameTooLarge(std::int64_t length) {
    return {Code::frameTooLarge, FrameLength{length}};
}
CompanionError CompanionError::inboxOverflow(std::int64_t frames, std::int64_t bytes) {
    return {Code::inboxOverflow, InboxOverflow{frames, bytes}};
}
CompanionError CompanionError::versionMismatch(std::int64_t version) {
    return {Code::versionMismatch, EnvelopeVersion{version}};
}
CompanionError CompanionError::refusedByPeer(LinkRefusal reason) {
    return {Code::refusedByPeer, reason};
}
CompanionError CompanionError::unlockSignalTooWeak(std::int64_t rssi, std::int64_t threshold) {
    return {Code::unlockSignalTooWeak, SignalTooWeak{rssi, threshold}};
}
CompanionError CompanionError::messageNotAllowed(MessageKind kind) {
    return {Code::messageNotAllowed, kind};
}
CompanionError CompanionError::keychain(std::int32_t status) {
    return {Code::keychain, KeychainStatus{status}};
}

UnlockRefusal CompanionError::unlockRefusal() const {
    switch (code_) {
        case Code::unlockSignalTooWeak:
            return UnlockRefusal::tooFar;
        case Code::unlockWrongTransport:
            return UnlockRefusal::needsBluetooth;
        case Code::unlockNotLocked:
            return UnlockRefusal::notLocked;
        case Code::unlockUnknownChallenge:
        case Code::unlockChallengeReused:
        case Code::unlockChallengeStale:
        case Code::unlockWrongSession:
            return UnlockRefusal::expired;
        case Code::unlockSignatureInvalid:
        case Code::unlockKeyInvalidated:
            return UnlockRefusal::rePairRequired;
        default:
            return UnlockRefusal::refused;
    }
}

}  // namespace tarnwick
