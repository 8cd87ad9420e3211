#include "UnlockAuthority.h"

#include <time.h>

#include <algorithm>

#include "Bytes.h"
#include "CompanionError.h"
#include "Crypto/SecretBytes.h"
#include "UnlockSignedData.h"

namespace tarnwick {

double UnlockAuthority::systemUptime() {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

UnlockAuthority::UnlockAuthority(Uuid macID, double freshness, std::int64_t rssiThreshold, UptimeClock uptime,
                                 WallClock wallClock)
    : macID_(macID),
      freshness_(freshness > defaultFreshness ? defaultFreshness : freshness),
      rssiThreshold_(rssiThreshold),
      uptime_(std::move(uptime)),
      wallClock_(std::move(wallClock)) {}

void UnlockAuthority::remember(const Uuid& id) {
    consumed_.push_back(id);
    while (consumed_.size() > consumedMemory) consumed_.pop_front();
}

template <class Pred>
void UnlockAuthority::retireWhere(Pred pred) {
    for (auto it = outstanding_.begin(); it != outstanding_.end();) {
        if (pred(it->second)) {
            remember(it->first);
            it = outstanding_.erase(it);
        } else {
            ++it;
        }
    }
}

void UnlockAuthority::pruneExpired() {
    const double t = uptime_();
    retireWhere([&](const Issued& i) { return t - i.issuedAtUptime > freshness_; });
}

UnlockChallenge UnlockAuthority::issueChallenge(const SessionContext& session, bool isLocked) {
    if (session.transport != TransportKind::bluetooth) throw CompanionError::unlockWrongTransport();
    if (!isLocked) throw CompanionError::unlockNotLocked();
    pruneExpired();
    retireWhere([&](const Issued& i) { return i.phoneID == session.phoneID; });

    UnlockChallenge c;
    c.issuedAt = std::chrono::floor<std::chrono::seconds>(wallClock_());
    c.challengeID = Uuid::random();
    c.nonce = Bytes::random(32);
    c.expiresAt = addSeconds(c.issuedAt, freshness_);
    c.macID = macID_;
    outstanding_[c.challengeID] = Issued{c, uptime_(), session.phoneID, session.binding};
    return c;
}

void UnlockAuthority::verify(const UnlockResponse& response, const SessionContext& session, const PairedPhone& phone,
                             bool isLocked) {
    const auto it = outstanding_.find(response.challengeID);
    if (it == outstanding_.end()) {
        const bool reused = std::find(consumed_.begin(), consumed_.end(), response.challengeID) != consumed_.end();
        throw reused ? CompanionError::unlockChallengeReused() : CompanionError::unlockUnknownChallenge();
    }
    const Issued issued = std::move(it->second);
    outstanding_.erase(it);
    // Used up before any check, so that every later refusal spends it too.
    remember(response.challengeID);

    if (session.transport != TransportKind::bluetooth) throw CompanionError::unlockWrongTransport();
    if (!isLocked) throw CompanionError::unlockNotLocked();
    // Evaluate every comparison, so that timing does not tell which differed.
    const bool samePhone = (session.phoneID == issued.phoneID) & (phone.deviceID == issued.phoneID);
    const bool sameSession = crypto::constantTimeEqual(session.binding, issued.binding);
    if (!(samePhone && sameSession)) throw CompanionError::unlockWrongSession();

    // Written so that a NaN reading fails too.
    const double elapsed = uptime_() - issued.issuedAtUptime;
    if (!(elapsed >= 0 && elapsed <= freshness_)) throw CompanionError::unlockChallengeStale();

    const ByteVector signedData =
        UnlockSignedData::make(macID_, issued.phoneID, issued.challenge.challengeID, issued.challenge.nonce,
                               issued.challenge.issuedAt, issued.binding, response.rssi);
    if (!signatureValid(response.signature, signedData, phone.signingPublicKey))
        throw CompanionError::unlockSignatureInvalid();

    // 0 and above is no reading at all.
    if (!(response.rssi < 0 && response.rssi >= rssiThreshold_))
        throw CompanionError::unlockSignalTooWeak(response.rssi, rssiThreshold_);
}

// The signature check of SignatureCheck::isValid, with the parsed key kept.
bool UnlockAuthority::signatureValid(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> data,
                                     const ByteVector& publicKey) {
    if (!parsedKey_ || parsedKey_->first != publicKey) {
        parsedKey_.reset();
        auto key = crypto::p256::PublicKey::fromX963(publicKey);
        if (!key) return false;
        parsedKey_.emplace(publicKey, std::move(*key));
    }
    return parsedKey_->second.isValidSignature(signature, data);
}

void UnlockAuthority::withdraw(std::span<const std::uint8_t> binding) {
    retireWhere([&](const Issued& i) { return crypto::constantTimeEqual(i.binding, binding); });
}

void UnlockAuthority::withdraw(const Uuid& phoneID) {
    retireWhere([&](const Issued& i) { return i.phoneID == phoneID; });
}

void UnlockAuthority::withdrawAll() {
    retireWhere([](const Issued&) { return true; });
}

}  // namespace tarnwick
