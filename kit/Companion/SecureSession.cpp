#include "SecureSession.h"

#include "CompanionError.h"
#include "Envelope.h"
#include "FrameBudget.h"
#include "Iso8601.h"
#include "LinkFrame.h"

namespace tarnwick {

SecureSession::SecureSession(std::shared_ptr<FrameConnection> connection, SessionKeys keys, Uuid phoneID, Uuid peerID)
    : connection_(std::move(connection)),
      context_{phoneID, keys.binding, connection_->transport()},
      peerID_(peerID),
      channel_(std::move(keys)) {}

void SecureSession::send(const Message& message) {
    // The tree is freed last, after the record's and the frame's buffers are
    // taken: freed first, its thousands of small blocks would be merged back
    // by glibc on the first large request, only to be split again for the
    // next message (a sixth of a status broadcast's time).
    const cjson::Json tree = cjson::Codec<Envelope>::encode(Envelope::currentVersion, Uuid::random(),
                                                            std::chrono::system_clock::now(), message);
    const ByteVector plaintext = cjson::writeBytes(tree);

    // A frame over the receiver's limit would make the peer drop the whole
    // connection; refuse it here, before it uses up a sequence number.
    const std::size_t frameSize = FrameBudget::linkFrameSize(plaintext.size());
    if (frameSize > FrameBudget::frameLimit(connection_->transport()))
        throw CompanionError::frameTooLarge(static_cast<std::int64_t>(frameSize));

    std::lock_guard order(sendOrder_);
    ByteVector sealed;
    {
        std::lock_guard lock(channelMutex_);
        sealed = channel_.seal(plaintext);
    }
    connection_->send(LinkFrame{LinkRecord{std::move(sealed)}}.encoded());
}

Message SecureSession::receive(std::stop_token stop, Deadline deadline) {
    try {
        LinkFrame frame = receiveFrame(*connection_, std::move(stop), deadline);
        auto* record = std::get_if<LinkRecord>(&frame.value);
        if (!record) throw CompanionError::unexpectedFrame();
        ByteVector plaintext;
        {
            std::lock_guard lock(channelMutex_);
            plaintext = channel_.open(record->sealed);
        }
        std::optional<Envelope> envelope;
        try {
            envelope = Envelope::decode(plaintext);
        } catch (const std::exception&) {
            // The reader's own error says nothing the peer needs to hear.
            throw CompanionError::frameMalformed();
        }
        if (envelope->version != Envelope::currentVersion) throw CompanionError::versionMismatch(envelope->version);
        return std::move(envelope->message);
    } catch (...) {
        connection_->close();
        throw;
    }
}

}  // namespace tarnwick
