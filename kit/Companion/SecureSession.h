#pragma once
// One encrypted message session over one frame connection: every Message
// travels in an Envelope, sealed by the session's record channel, inside a
// `record` link frame.
//
// Thread-safe: send() from any number of threads; one receive() at a time.
// Senders queue on their own mutex from sealing until the bytes are handed to
// the connection, so records reach the connection in sequence order. The
// channel has a second mutex, held only while one record is sealed or opened,
// so a send stalled on a full transport never keeps receive() from reading.
//
// Destroying a session does not close its connection; call close().

#include <memory>
#include <mutex>
#include <stop_token>

#include "Deadline.h"
#include "FrameConnection.h"
#include "HandshakeMessages.h"
#include "Message.h"
#include "SecureChannel.h"
#include "SessionContext.h"

namespace tarnwick {

class SecureSession {
public:
    // Only the link drivers build sessions, right after a handshake.
    SecureSession(std::shared_ptr<FrameConnection> connection, SessionKeys keys, Uuid phoneID, Uuid peerID);

    const std::shared_ptr<FrameConnection>& connection() const { return connection_; }
    const SessionContext& context() const { return context_; }
    const Uuid& peerID() const { return peerID_; }
    TransportKind transport() const { return connection_->transport(); }

    // Wraps, seals and hands the message to the connection. Throws
    // cjson::EncodingError (nothing sent), CompanionError frameTooLarge(n) when
    // the link frame would be n bytes, over what the transport's receiver
    // accepts (nothing sealed, nothing sent), or sequenceExhausted. Never
    // closes the session.
    void send(const Message& message);

    // The next message. On every failure the connection is closed first, so
    // the session is over: refusedByPeer, unexpectedFrame (a frame other than
    // a record), the channel's errors, frameMalformed (an envelope that does
    // not read), versionMismatch(v), or the connection's own errors (timedOut
    // and OperationCancelled included).
    Message receive(std::stop_token stop = {}, Deadline deadline = {});

    void close() { connection_->close(); }

private:
    std::shared_ptr<FrameConnection> connection_;
    SessionContext context_;
    Uuid peerID_;
    std::mutex sendOrder_;     // held by a sender from sealing to the end of its write
    std::mutex channelMutex_;  // held only inside seal() and open()
    SecureChannel channel_;
};

}  // namespace tarnwick
