#include "PairingOffer.h"

#include <cmath>

#include "Bytes.h"
#include "CompanionError.h"
#include "Graphemes.h"
#include "KeyAgreementCheck.h"
#include "PairingCrypto.h"
#include "SignatureCheck.h"

namespace tarnwick {

PairingOffer::PairingOffer(const MacIdentity& identity, std::string serviceName, Date now, double lifetime) {
    invitation_.version = PairingInvitation::currentVersion;
    invitation_.macID = identity.deviceID;
    invitation_.macName = graphemes::prefix(identity.name, maxNameCharacters);
    invitation_.macKey = identity.publicKeyData();
    invitation_.secret = Bytes::random(32);
    invitation_.serviceName = std::move(serviceName);
    invitation_.expiresAt =
        static_cast<std::int64_t>(std::trunc(static_cast<double>(wholeUnixSeconds(now)) + lifetime));
}

PairingOffer::Accepted PairingOffer::accept(const PairRequest& request, const MacIdentity& identity, Date now) {
    if (request.macID != identity.deviceID || request.macID != invitation_.macID)
        throw CompanionError::pairingOfferUnknown();
    if (isUsed_ || failedAttempts_ >= maxFailedAttempts) throw CompanionError::pairingOfferUsed();
    if (isExpired(now)) throw CompanionError::pairingOfferExpired();

    const std::int64_t failedAtEntry = failedAttempts_;
    try {
        return exchange(request, identity, now);
    } catch (const CompanionError& e) {
        failedAttempts_ = failedAtEntry + 1;
        // A box that does not open says the requester lacks the secret: to
        // the Mac that is a failed proof, whatever the cipher calls it.
        if (e == CompanionError::decryptionFailed()) throw CompanionError::pairingProofInvalid();
        throw;
    } catch (...) {
        failedAttempts_ = failedAtEntry + 1;
        throw CompanionError::pairingProofInvalid();
    }
}

PairingOffer::Accepted PairingOffer::exchange(const PairRequest& request, const MacIdentity& identity, Date now) {
    const auto ephemeral = KeyAgreementCheck::publicKey(request.ephemeralKey);
    const crypto::SecretBytes shared = KeyAgreementCheck::agree(identity.privateKey, ephemeral);
    const ByteVector macKey = identity.publicKeyData();
    const PairingCrypto::Keys keys =
        PairingCrypto::deriveKeys(shared, invitation_.secret, identity.deviceID, macKey, request.ephemeralKey);

    const auto body = PairingCrypto::open<PairRequestBody>(request.sealed, keys.phoneToMac, request.ephemeralKey);
    if (!crypto::X25519PublicKey::fromRaw(body.transportKey)) throw CompanionError::pairingProofInvalid();
    // A signing key that is not an X9.63 P-256 point fails the signature
    // check below with the same error, so it is parsed only once.
    const ByteVector transcript = PairingCrypto::proofTranscript(identity.deviceID, macKey, request.ephemeralKey,
                                                                 body.phoneID, body.transportKey, body.signingKey);
    if (!SignatureCheck::isValid(body.proof, transcript, body.signingKey)) throw CompanionError::pairingProofInvalid();

    isUsed_ = true;
    PairedPhone phone{body.phoneID, graphemes::prefix(body.phoneName, maxNameCharacters), body.transportKey,
                      body.signingKey, now};
    const PairAcceptBody reply{identity.deviceID, invitation_.macName, body.phoneID};
    PairAccept answer{PairingCrypto::seal(reply, keys.macToPhone, request.ephemeralKey)};
    return Accepted{std::move(phone), std::move(answer)};
}

}  // namespace tarnwick
