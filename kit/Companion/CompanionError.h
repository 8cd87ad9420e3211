#pragma once
// The one error of the whole companion stack: link, framing, handshake, record
// channel, pairing and phone unlock. Thrown by value and compared by value:
// two errors are equal when they are the same case with equal payloads.
//
// Build one with the factory of its case, e.g.
//   throw CompanionError::sequenceViolation(4, 6);
//   throw CompanionError::handshakeFailed();
// and inspect it with code() and, for the nine cases that carry values,
// payload<T>(). what() is the log text form, e.g.
//   sequenceViolation(expected: 4, got: 6)
//   frameTooLarge(70000)
//   refusedByPeer(TarnwickKit.LinkRefusal.busy)
// Values are immutable; safe to copy between threads.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <variant>

#include "LinkRefusal.h"
#include "MessageKind.h"
#include "UnlockRefusal.h"

// The cases without values, in their fixed order (after the nine with values).
#define TARNWICK_COMPANION_PLAIN_ERRORS(X) \
    X(invitationMalformed)                 \
    X(invitationExpired)                   \
    X(pairingOfferUnknown)                 \
    X(pairingOfferExpired)                 \
    X(pairingOfferUsed)                    \
    X(pairingProofInvalid)                 \
    X(unpairedDevice)                      \
    X(handshakeFailed)                     \
    X(wrongPeer)                           \
    X(decryptionFailed)                    \
    X(sequenceExhausted)                   \
    X(frameMalformed)                      \
    X(unexpectedFrame)                     \
    X(connectionClosed)                    \
    X(timedOut)                            \
    X(unlockWrongTransport)                \
    X(unlockNotLocked)                     \
    X(unlockUnknownChallenge)              \
    X(unlockChallengeReused)               \
    X(unlockChallengeStale)                \
    X(unlockWrongSession)                  \
    X(unlockSignatureInvalid)              \
    X(unlockKeyInvalidated)                \
    X(keyGenerationFailed)                 \
    X(randomFailed)

namespace tarnwick {

class CompanionError : public std::exception {
public:
#define TARNWICK_X(name) name,
    enum class Code {
        invitationUnsupportedVersion,
        sequenceViolation,
        frameTooLarge,
        inboxOverflow,
        versionMismatch,
        refusedByPeer,
        unlockSignalTooWeak,
        messageNotAllowed,
        keychain,
        TARNWICK_COMPANION_PLAIN_ERRORS(TARNWICK_X)
    };
#undef TARNWICK_X

    // Payloads of the cases that carry values.
    struct InvitationVersion {
        std::int64_t version;
        bool operator==(const InvitationVersion&) const = default;
    };
    struct SequenceViolation {
        std::uint64_t expected;
        std::uint64_t got;
        bool operator==(const SequenceViolation&) const = default;
    };
    struct FrameLength {
        std::int64_t length;
        bool operator==(const FrameLength&) const = default;
    };
    struct InboxOverflow {
        std::int64_t frames;
        std::int64_t bytes;
        bool operator==(const InboxOverflow&) const = default;
    };
    struct EnvelopeVersion {
        std::int64_t version;
        bool operator==(const EnvelopeVersion&) const = default;
    };
    struct SignalTooWeak {
        std::int64_t rssi;
        std::int64_t threshold;
        bool operator==(const SignalTooWeak&) const = default;
    };
    struct KeychainStatus {
        std::int32_t status;
        bool operator==(const KeychainStatus&) const = default;
    };
    using Payload = std::variant<std::monostate, InvitationVersion, SequenceViolation, FrameLength, InboxOverflow,
                                 EnvelopeVersion, LinkRefusal, SignalTooWeak, MessageKind, KeychainStatus>;

    static CompanionError invitationUnsupportedVersion(std::int64_t version);
    static CompanionError sequenceViolation(std::uint64_t expected, std::uint64_t got);
    static CompanionError frameTooLarge(std::int64_t length);
    static CompanionError inboxOverflow(std::int64_t frames, std::int64_t bytes);
    static CompanionError versionMismatch(std::int64_t version);
    static CompanionError refusedByPeer(LinkRefusal reason);
    static CompanionError unlockSignalTooWeak(std::int64_t rssi, std::int64_t threshold);
    static CompanionError messageNotAllowed(MessageKind kind);
    static CompanionError keychain(std::int32_t status);
#define TARNWICK_X(name)                                     \
    static CompanionError name() {                           \
        return CompanionError(Code::name, std::monostate{}); \
    }
    TARNWICK_COMPANION_PLAIN_ERRORS(TARNWICK_X)
#undef TARNWICK_X

    Code code() const {
        return code_;
    }
    const Payload& payload() const {
        return payload_;
    }
    // The case's values, or nullptr when this case carries none of type T.
    template <class T>
    const T* payload() const {
        return std::get_if<T>(&payload_);
    }

    // The reason an unlock result gives the phone for this error.
    UnlockRefusal unlockRefusal() const;

    // The log text form (see the header comment).
    const char* what() const noexcept override {
        return text_ ? text_->c_str() : "";
    }
    const std::string& description() const {
        static const std::string none;
        return text_ ? *text_ : none;
    }

    bool operator==(const CompanionError& other) const {
        return code_ == other.code_ && payload_ == other.payload_;
    }

private:
    CompanionError(Code code, Payload payload);

    Code code_;
    Payload payload_;
    // Shared, so that copying the error (as throwing and rethrowing it does)
    // can never throw; empty only in a moved-from error.
    std::shared_ptr<const std::string> text_;
};

// The case name alone, e.g. "sequenceViolation".
const char* caseName(CompanionError::Code code);

}  // namespace tarnwick
