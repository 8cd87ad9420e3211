#pragma once
// The phone's side of the link: pairing request, then the session handshake
// as initiator, on the same connection. No program of ours calls it in
// production; it is the peer our tests and the phone app use.

#include <memory>
#include <stop_token>

#include "DeviceIdentity.h"
#include "FrameConnection.h"
#include "Iso8601.h"
#include "PairedDevices.h"
#include "PairingFrames.h"
#include "PhonePairing.h"
#include "SecureSession.h"

namespace tarnwick {

namespace PhoneLink {

inline constexpr double stepTimeout = 15.0;

// Sends the request, waits for pairAccept and finishes the pending pairing
// with it at the current time. Every failure closes the connection before it
// leaves; a Mac that refused gives refusedByPeer(pairingFailed); another frame
// unexpectedFrame; the errors of Pending::finish pass through. On success the
// connection stays open for open().
PairedMac pair(const std::shared_ptr<FrameConnection>& connection, const PairRequest& request,
               const PhonePairing::Pending& pending, double stepTimeoutSeconds = stepTimeout,
               std::stop_token stop = {});

// Runs the handshake and returns the session. Every failure closes the
// connection before it leaves; a Mac's refusal arrives as refusedByPeer.
std::shared_ptr<SecureSession> open(const std::shared_ptr<FrameConnection>& connection, const PhoneIdentity& phone,
                                    const PairedMac& mac, double stepTimeoutSeconds = stepTimeout,
                                    std::stop_token stop = {});

}  // namespace PhoneLink

}  // namespace tarnwick
