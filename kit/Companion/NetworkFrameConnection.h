#pragma once
// A frame connection over one TCP socket (transport localNetwork).
//
// A reader thread reads the socket in pieces of up to 64 KiB, reassembles
// frames (limit 2 MiB) and delivers them to an inbox of 256 frames and 4 MiB.
// The end of the stream, a read or write error, or close() finishes the inbox
// with connectionClosed; a frame over the limit with frameTooLarge; an inbox
// overflow with inboxOverflow. Each of these also shuts the socket down. The
// first failure recorded is the one receive() reports, after the frames
// queued before it.
//
// Thread-safe: send() and close() from any thread, one receive() at a time.
// Destroying the object stops the reader thread and closes the socket.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "../UniqueFd.h"
#include "CompanionNetwork.h"
#include "FrameCodec.h"
#include "FrameConnection.h"
#include "FrameInbox.h"

namespace tarnwick {

class NetworkFrameConnection : public FrameConnection {
public:
    static constexpr std::size_t inboxCapacity = 256;
    static constexpr std::size_t readSize = 65'536;
    // How long the reader looks for more bytes before it sleeps.
    static constexpr std::chrono::microseconds kLookBeforeSleeping{50};

    // Wraps an accepted, connected socket and takes ownership of it.
    static std::shared_ptr<NetworkFrameConnection> adopt(UniqueFd fd, const TcpParameters& parameters);
    // Opens an outgoing connection with parameters(noDelay: true). A peer that
    // cannot be reached within the connection timeout gives a connection whose
    // receive() fails with connectionClosed; this call does not throw for it.
    static std::shared_ptr<NetworkFrameConnection> connect(const NetworkEndpoint& endpoint);

    ~NetworkFrameConnection() override;

    TransportKind transport() const override { return TransportKind::localNetwork; }
    // Writes the whole frame. The size is not checked here; the peer's decoder
    // does that. A write error ends the connection, and so does a frame not
    // written in full within the connection's sendStallSeconds (counted from
    // the start of this frame's write, not from its last progress).
    void send(std::span<const std::uint8_t> payload) override;
    ByteVector receive(std::stop_token stop = {}, Deadline deadline = {}) override;
    void close() override;
    bool isOpen() const override { return fd_ && !cancelled_; }

    NetworkFrameConnection(const NetworkFrameConnection&) = delete;
    NetworkFrameConnection& operator=(const NetworkFrameConnection&) = delete;

private:
    NetworkFrameConnection(UniqueFd fd, double sendStallSeconds);
    // Waits until the socket takes more bytes; false once the deadline passed.
    bool waitWritable(const Deadline& deadline) const;
    void start();
    void readLoop();
    // The next bytes, looking without sleeping for a moment first.
    ssize_t receiveSoon(std::vector<std::uint8_t>& piece);
    void fail(const CompanionError& error);
    void cancel();

    const UniqueFd fd_;
    const double sendStallSeconds_;  // no limit when zero, negative or not finite
    FrameInbox inbox_;
    std::mutex decoderMutex_;
    FrameDecoder decoder_;
    std::mutex sendMutex_;
    std::atomic<bool> cancelled_{false};
    std::jthread reader_;
};

}  // namespace tarnwick
