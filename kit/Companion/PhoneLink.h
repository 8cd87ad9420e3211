#pragma once
// The phone's side of the link: pairing request, then the session handshake
// as initiator, on the same connection. No program of ours calls it in
// production; it is the peer our tests and the phone app use.

#include <functional>
#include <memory>
#include <stop_token>

#include "DeviceIdentity.h"
#include "FrameConnection.h"
#include "Iso8601.h"
#include "PairedDevices.h"
#include "PairingFrames.h"
#include "SecureSession.h"

namespace tarnwick {

namespace PhoneLink {

inline constexpr double stepTimeout = 15.0;

// The pending pairing's last step: makes the phone's record of the Mac from
// the Mac's answer, or throws (wrongPeer for an answer from another Mac).
using FinishPairing = std::function<PairedMac(const PairAccept&, Date now)>;

// Sends the request, waits for pairAccept and finishes the pairing. Every
// failure closes the connection before it leaves; a Mac that refused gives
// refusedByPeer(pairingFailed); another frame unexpectedFrame. On success the
// connection stays open for open().
PairedMac pair(const std::shared_ptr<FrameConnection>& connection, const PairRequest& request,
               const FinishPairing& finish, double stepTimeoutSeconds = stepTimeout, std::stop_token stop = {});

// Runs the handshake and returns the session. Every failure closes the
// connection before it leaves; a Mac's refusal arrives as refusedByPeer.
std::shared_ptr<SecureSession> open(const std::shared_ptr<FrameConnection>& connection, const PhoneIdentity& phone,
                                    const PairedMac& mac, double stepTimeoutSeconds = stepTimeout,
                                    std::stop_token stop = {});

}  // namespace PhoneLink

}  // namespace tarnwick
