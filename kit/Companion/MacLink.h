#pragma once
// Turns a freshly accepted frame connection into an encrypted session on the
// Mac: an optional pairing exchange, then the session handshake as responder.
// Every awaited frame has its own time limit; a phone that is turned away is
// told why with a refusal frame where that helps it (see accept()).
//
// Stateless; accept() calls on different connections may run at once.

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "CompanionError.h"
#include "DeviceIdentity.h"
#include "FrameConnection.h"
#include "LinkRefusal.h"
#include "PairedDevices.h"
#include "PairingFrames.h"
#include "SecureSession.h"

namespace tarnwick {

namespace MacLink {

inline constexpr double stepTimeout = 15.0;

// Finds a paired phone by its device id; never throws; may be called from any
// thread.
using PairedPhoneLookup = std::function<std::optional<PairedPhone>(const Uuid& phoneID)>;
// Accepts a pairing request and returns the answer to send, or throws. Passed
// only while pairing is offered; it has no time limit. The companion service's
// step runs PairingOffer::accept on its offer and keeps the phone it returns.
using PairStep = std::function<PairAccept(const PairRequest&)>;

// Runs the exchange and returns the session. Every failure closes the
// connection exactly once before the error leaves:
//   no frame within stepTimeout          timedOut
//   the phone refused                    refusedByPeer(r)
//   bytes that are no link frame         frameMalformed
//   transport failure                    the transport's error
//   first frame neither pairRequest
//     nor clientHello                    unexpectedFrame
//   pairRequest without a pair step      pairingOfferUnknown
//   pair step failed                     its error, after refused(pairingFailed)
//   frame after pairAccept not a hello   unexpectedFrame
//   hello for another Mac                wrongPeer, after refused(wrongMac)
//   phone not paired                     unpairedDevice, after refused(unpaired)
//   other handshake CompanionError       that error, after refused(handshakeFailed)
//   third frame not clientFinished       unexpectedFrame
//   wrong confirmation                   handshakeFailed (no refusal)
// A stop request ends a wait with OperationCancelled (connection closed too).
// The refusal a phone is told when its hello fails with `e`: wrongMac for
// another Mac's, unpaired for a phone not paired here, else handshakeFailed.
LinkRefusal refusalFor(const CompanionError& e);

std::shared_ptr<SecureSession> accept(const std::shared_ptr<FrameConnection>& connection, const MacIdentity& identity,
                                      const PairedPhoneLookup& pairedPhone, const PairStep& pair,
                                      double stepTimeoutSeconds = stepTimeout, std::stop_token stop = {});

}  // namespace MacLink

}  // namespace tarnwick
