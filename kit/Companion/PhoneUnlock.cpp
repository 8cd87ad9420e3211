#include "PhoneUnlock.h"

#include "CompanionError.h"
#include "UnlockSignedData.h"

namespace tarnwick::PhoneUnlock {

UnlockResponse respond(const UnlockChallenge& challenge, const PhoneIdentity& phone, const PairedMac& mac,
                       std::span<const std::uint8_t> binding, std::int64_t rssi, Date now) {
    if (challenge.macID != mac.deviceID) throw CompanionError::wrongPeer();
    if (challenge.nonce.size() != 32) throw CompanionError::frameMalformed();
    if (!(now < challenge.expiresAt)) throw CompanionError::unlockChallengeStale();
    const ByteVector data = UnlockSignedData::make(mac.deviceID, phone.deviceID, challenge.challengeID, challenge.nonce,
                                                   challenge.issuedAt, binding, rssi);
    ByteVector signature = phone.signingKey->sign(data, "Unlock " + mac.name);
    return UnlockResponse{challenge.challengeID, std::move(signature), rssi};
}

}  // namespace tarnwick::PhoneUnlock
