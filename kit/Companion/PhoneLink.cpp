#include "PhoneLink.h"

#include "CompanionError.h"
#include "Handshake.h"
#include "LinkFrame.h"

namespace tarnwick {

PairedMac PhoneLink::pair(const std::shared_ptr<FrameConnection>& connection, const PairRequest& request,
                          const PhonePairing::Pending& pending, double stepTimeoutSeconds, std::stop_token stop) {
    try {
        sendFrame(*connection, LinkFrame{request});
        const LinkFrame answer = receiveFrame(*connection, stop, Deadline::after(stepTimeoutSeconds));
        const auto* accept = answer.as<PairAccept>();
        if (!accept) throw CompanionError::unexpectedFrame();
        return pending.finish(*accept, std::chrono::system_clock::now());
    } catch (...) {
        connection->close();
        throw;
    }
}

std::shared_ptr<SecureSession> PhoneLink::open(const std::shared_ptr<FrameConnection>& connection,
                                               const PhoneIdentity& phone, const PairedMac& mac,
                                               double stepTimeoutSeconds, std::stop_token stop) {
    try {
        const HandshakeInitiator initiator(phone, mac);
        sendFrame(*connection, LinkFrame{initiator.hello()});
        const LinkFrame answer = receiveFrame(*connection, stop, Deadline::after(stepTimeoutSeconds));
        const auto* serverHello = answer.as<ServerHello>();
        if (!serverHello) throw CompanionError::unexpectedFrame();
        HandshakeInitiator::Finished done = initiator.finish(*serverHello);
        sendFrame(*connection, LinkFrame{done.clientFinished});
        return std::make_shared<SecureSession>(connection, std::move(done.keys), phone.deviceID, mac.deviceID);
    } catch (...) {
        connection->close();
        throw;
    }
}

}  // namespace tarnwick
