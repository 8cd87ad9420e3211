#pragma once
// The Mac's book of phone-unlock challenges: issues one-time challenges bound
// to the requesting session, and verifies the phone's signed answers.
//
// Ages are measured only on the uptime clock (CLOCK_BOOTTIME by default: it
// keeps counting while the machine sleeps and ignores wall-clock changes), so
// setting the clock cannot revive a challenge. The wall clock only dates
// what is written into a challenge.
//
// A value owned by one thread (the application's main thread); the clocks are
// called synchronously from its operations. Every failure is a thrown
// CompanionError; after a failed verify() past the lookup the challenge is
// used up.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include "../Base64.h"
#include "../Crypto/P256.h"
#include "../Iso8601.h"
#include "../UnlockMessages.h"
#include "../Uuid.h"
#include "PairedDevices.h"
#include "SessionContext.h"

namespace tarnwick {

class UnlockAuthority {
public:
    static constexpr double defaultFreshness = 30.0;
    static constexpr std::int64_t defaultRSSIThreshold = -75;
    // How many retired ids are remembered as reused.
    static constexpr std::size_t consumedMemory = 64;

    using UptimeClock = std::function<double()>;
    using WallClock = std::function<Date()>;

    struct Issued {
        UnlockChallenge challenge;
        double issuedAtUptime = 0;
        Uuid phoneID;
        ByteVector binding;
    };

    // Seconds since boot on CLOCK_BOOTTIME.
    static double systemUptime();

    // `freshness` above 30 s is stored as 30.
    explicit UnlockAuthority(
        Uuid macID, double freshness = defaultFreshness, std::int64_t rssiThreshold = defaultRSSIThreshold,
        UptimeClock uptime = systemUptime, WallClock wallClock = [] { return std::chrono::system_clock::now(); });

    // A new challenge for the session's phone, replacing any it holds.
    // Throws unlockWrongTransport (not Bluetooth; checked first) or
    // unlockNotLocked; nothing changes then.
    UnlockChallenge issueChallenge(const SessionContext& session, bool isLocked);

    // Returns when the phone may unlock the Mac; otherwise throws, in this
    // order: unlockChallengeReused / unlockUnknownChallenge (nothing changes),
    // then, with the challenge used up: unlockWrongTransport, unlockNotLocked,
    // unlockWrongSession, unlockChallengeStale, unlockSignatureInvalid,
    // unlockSignalTooWeak(rssi, threshold).
    void verify(const UnlockResponse& response, const SessionContext& session, const PairedPhone& phone, bool isLocked);

    // Retire the outstanding challenges of one session, of one phone, or all.
    void withdraw(std::span<const std::uint8_t> binding);
    void withdraw(const Uuid& phoneID);
    void withdrawAll();

    std::size_t outstandingCount() const { return outstanding_.size(); }
    const Uuid& macID() const { return macID_; }
    double freshness() const { return freshness_; }
    std::int64_t rssiThreshold() const { return rssiThreshold_; }

private:
    void remember(const Uuid& id);
    bool signatureValid(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> data,
                        const ByteVector& publicKey);
    void pruneExpired();
    template <class Pred>
    void retireWhere(Pred pred);

    Uuid macID_;
    double freshness_;
    std::int64_t rssiThreshold_;
    UptimeClock uptime_;
    WallClock wallClock_;
    std::map<Uuid, Issued> outstanding_;
    std::deque<Uuid> consumed_;  // oldest first
    // The paired phone's signing key as last parsed, so that an unlock does
    // not pay for parsing the same key again.
    std::optional<std::pair<ByteVector, crypto::p256::PublicKey>> parsedKey_;
};

}  // namespace tarnwick
