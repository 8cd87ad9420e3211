#include "MacLink.h"

#include "CompanionError.h"
#include "Handshake.h"
#include "LinkFrame.h"

namespace tarnwick {

namespace {

// A refusal is a courtesy to the phone: failing to send it must not hide
// the error that caused it.
void tryRefuse(FrameConnection& connection, LinkRefusal reason) {
    try {
        sendFrame(connection, LinkFrame{LinkRefused{reason}});
    } catch (...) {
    }
}

}  // namespace

LinkRefusal MacLink::refusalFor(const CompanionError& e) {
    switch (e.code()) {
        case CompanionError::Code::wrongPeer:
            return LinkRefusal::wrongMac;
        case CompanionError::Code::unpairedDevice:
            return LinkRefusal::unpaired;
        default:
            return LinkRefusal::handshakeFailed;
    }
}

std::shared_ptr<SecureSession> MacLink::accept(const std::shared_ptr<FrameConnection>& connection,
                                               const MacIdentity& identity, const PairedPhoneLookup& pairedPhone,
                                               const PairStep& pair, double stepTimeoutSeconds, std::stop_token stop) {
    FrameConnection& c = *connection;
    const auto waitForFrame = [&] { return receiveFrame(c, stop, Deadline::after(stepTimeoutSeconds)); };
    try {
        LinkFrame first = waitForFrame();
        if (const auto* request = first.as<PairRequest>()) {
            if (!pair) throw CompanionError::pairingOfferUnknown();
            PairAccept answer;
            try {
                answer = pair(*request);
            } catch (...) {
                tryRefuse(c, LinkRefusal::pairingFailed);
                throw;
            }
            sendFrame(c, LinkFrame{std::move(answer)});
            first = waitForFrame();
            if (!first.as<ClientHello>()) throw CompanionError::unexpectedFrame();
        }
        const auto* hello = first.as<ClientHello>();
        if (!hello) throw CompanionError::unexpectedFrame();

        // Asked once, after any pairing on this connection, so a phone that
        // has just paired is found.
        std::optional<PairedPhone> phone = pairedPhone ? pairedPhone(hello->phoneID) : std::nullopt;
        std::optional<HandshakeResponder> responder;
        try {
            responder.emplace(*hello, identity, [&phone](const Uuid&) { return phone; });
        } catch (const CompanionError& e) {
            tryRefuse(c, refusalFor(e));
            throw;
        }
        sendFrame(c, LinkFrame{responder->serverHello()});

        const LinkFrame third = waitForFrame();
        const auto* finished = third.as<ClientFinished>();
        if (!finished) throw CompanionError::unexpectedFrame();
        SessionKeys keys = responder->finish(*finished);
        const Uuid phoneID = responder->phone().deviceID;
        return std::make_shared<SecureSession>(connection, std::move(keys), phoneID, phoneID);
    } catch (...) {
        c.close();
        throw;
    }
}

}  // namespace tarnwick
