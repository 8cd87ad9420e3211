#include "PhonePairing.h"

#include "CompanionError.h"
#include "Graphemes.h"
#include "KeyAgreementCheck.h"
#include "PairingOffer.h"

namespace tarnwick::PhonePairing {

Request makeRequest(const PairingInvitation& invitation, const PhoneIdentity& phone, Date now) {
    return makeRequest(invitation, phone, now, crypto::X25519PrivateKey::generate());
}

Request makeRequest(const PairingInvitation& invitation, const PhoneIdentity& phone, Date now,
                    const crypto::X25519PrivateKey& ephemeral) {
    invitation.validate(now);
    const auto macPublic = KeyAgreementCheck::publicKey(invitation.macKey);
    ByteVector ephemeralKey = ephemeral.publicKeyRaw();
    SymmetricKeyPair keys = [&] {
        const crypto::SecretBytes shared = KeyAgreementCheck::agree(ephemeral, macPublic);
        return PairingCrypto::deriveKeys(shared, invitation.secret, invitation.macID, invitation.macKey, ephemeralKey);
    }();

    const ByteVector signingPublic = phone.signingKey->publicKeyData();
    const ByteVector transportPublic = phone.transportPublicKeyData();
    const ByteVector transcript = PairingCrypto::proofTranscript(invitation.macID, invitation.macKey, ephemeralKey,
                                                                 phone.deviceID, transportPublic, signingPublic);
    ByteVector proof = phone.signingKey->sign(transcript, "Pair with " + invitation.macName);

    const PairRequestBody body{phone.deviceID, phone.name, transportPublic, signingPublic, std::move(proof)};
    ByteVector sealed = PairingCrypto::seal(body, keys.phoneToMac, ephemeralKey);
    return Request{PairRequest{invitation.macID, ephemeralKey, std::move(sealed)},
                   Pending{invitation, phone.deviceID, ephemeralKey, std::move(keys)}};
}

PairedMac Pending::finish(const PairAccept& accept, Date now) const {
    const auto reply = PairingCrypto::open<PairAcceptBody>(accept.sealed, keys.macToPhone, ephemeralKey);
    if (reply.macID != invitation.macID || reply.phoneID != phoneID) throw CompanionError::wrongPeer();
    return PairedMac{invitation.macID, graphemes::prefix(reply.macName, PairingOffer::maxNameCharacters),
                     invitation.macKey, invitation.serviceName, now};
}

}  // namespace tarnwick::PhonePairing
