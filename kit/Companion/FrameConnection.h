#pragma once
// One framed transport connection (TCP, Bluetooth LE, or the in-memory
// loopback pair). Held by shared_ptr: a session and the transport's own
// threads may both hold it.
//
// send() never reports a failure: a transport failure ends the connection so
// that the next receive() fails. receive() blocks for the next frame payload;
// it throws CompanionError (connectionClosed once the connection ended,
// frameTooLarge, inboxOverflow, unexpectedFrame for a second concurrent
// reader, timedOut when the deadline passes) or OperationCancelled when stop
// is requested. close() ends the connection; closing twice is harmless.

#include <cstddef>
#include <span>
#include <stop_token>

#include "Base64.h"
#include "Deadline.h"
#include "TransportKind.h"

namespace tarnwick {

class FrameConnection {
public:
    virtual ~FrameConnection() = default;

    virtual TransportKind transport() const = 0;
    virtual void send(std::span<const std::uint8_t> payload) = 0;
    virtual ByteVector receive(std::stop_token stop = {}, Deadline deadline = {}) = 0;
    virtual void close() = 0;
    // False once the connection has ended (closed, failed or cut by the peer);
    // a frame sent after that reached nobody. A true answer promises nothing
    // about delivery. Transports that cannot tell say true.
    virtual bool isOpen() const { return true; }
};

}  // namespace tarnwick
