#pragma once
// The phone's side of pairing: builds the sealed request from a scanned
// invitation and reads the Mac's answer. No program of ours runs it in
// production; it is the peer the phone app mirrors and our tests use.
//
// Values; makeRequest blocks while the phone's signing key signs (a key that
// asks its user may take a while). Safe to use from any thread.

#include "../Crypto/X25519.h"
#include "../Iso8601.h"
#include "DeviceIdentity.h"
#include "PairedDevices.h"
#include "PairingCrypto.h"
#include "PairingFrames.h"
#include "PairingInvitation.h"

namespace tarnwick::PhonePairing {

using SymmetricKeyPair = PairingCrypto::Keys;

// What the phone keeps between sending its request and reading the answer.
// The ephemeral private key is not kept: it is dropped once the keys exist.
struct Pending {
    PairingInvitation invitation;
    Uuid phoneID;
    ByteVector ephemeralKey;  // the 32-byte public key sent in the request
    SymmetricKeyPair keys;

    // The phone's record of the Mac from its answer. Throws decryptionFailed
    // or frameMalformed for an answer that does not open or read, wrongPeer
    // for one that names another Mac or another phone.
    PairedMac finish(const PairAccept& accept, Date now) const;
};

struct Request {
    PairRequest request;
    Pending pending;
};

// Throws invitationExpired, handshakeFailed (a bad Mac key or a zero
// agreement), and whatever the signing key throws, unchanged.
Request makeRequest(const PairingInvitation& invitation, const PhoneIdentity& phone, Date now);
// The same with a given ephemeral key; for known-answer tests only.
Request makeRequest(const PairingInvitation& invitation, const PhoneIdentity& phone, Date now,
                    const crypto::X25519PrivateKey& ephemeral);

}  // namespace tarnwick::PhonePairing
