#pragma once
// The values the panel, the pairing window and the settings window read of
// the paired phone: the link, its distance, the walk-away lock and the
// pairing offer. Pure values, no Qt.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Iso8601.h"

namespace tarnwick {

// The progress of a lock-spot recording.
struct WalkAwayCalibrationPhase {
    struct Idle {
        bool operator==(const Idle&) const = default;
    };
    struct WalkingToSpot {
        Date until;
        bool operator==(const WalkingToSpot&) const = default;
    };
    struct Recording {
        Date until;
        bool operator==(const Recording&) const = default;
    };
    struct Finished {
        std::int64_t away, near;
        bool operator==(const Finished&) const = default;
    };
    struct Failed {
        std::string message;
        bool operator==(const Failed&) const = default;
    };
    std::variant<Idle, WalkingToSpot, Recording, Finished, Failed> value;

    template <class T>
    const T* as() const {
        return std::get_if<T>(&value);
    }
    bool operator==(const WalkAwayCalibrationPhase&) const = default;
};

// Whether the paired phone is connected now and over which transport, or
// when it was last seen.
struct CompanionConnection {
    enum class Transport { bluetooth, localNetwork };
    struct Connected {
        Transport transport;
        bool operator==(const Connected&) const = default;
    };
    struct Disconnected {
        std::optional<Date> lastSeen;
        bool operator==(const Disconnected&) const = default;
    };
    std::variant<Connected, Disconnected> value = Disconnected{};

    static CompanionConnection connected(Transport t) { return {Connected{t}}; }
    static CompanionConnection disconnected(std::optional<Date> lastSeen = std::nullopt) {
        return {Disconnected{lastSeen}};
    }
    template <class T>
    const T* as() const {
        return std::get_if<T>(&value);
    }
    bool operator==(const CompanionConnection&) const = default;
};

// The phone's distance class as the walk-away monitor judges it.
enum class CompanionProximity { near, away, unknown, bluetoothOff, bluetoothUnavailable };

// What the walk-away lock is doing now.
struct WalkAwayActivity {
    struct CountingDown {
        Date lockAt;
        bool operator==(const CountingDown&) const = default;
    };
    // The countdown is held back while the machine is in use; paused is a
    // running lock-spot recording or a locked machine.
    enum class Plain { off, waitingForPhone, watching, heldByActivity, paused };
    std::variant<CountingDown, Plain> value = Plain::off;

    static WalkAwayActivity countingDown(Date lockAt) { return {CountingDown{lockAt}}; }
    static WalkAwayActivity plain(Plain p) { return {p}; }
    const CountingDown* countdown() const { return std::get_if<CountingDown>(&value); }
    bool is(Plain p) const {
        const auto* v = std::get_if<Plain>(&value);
        return v && *v == p;
    }
    bool operator==(const WalkAwayActivity&) const = default;
};

// How far the phone must go before the walk-away lock counts it as away.
// Stored and listed by its raw text, in this order.
enum class WalkAwayDistance { near, medium, far, custom };
inline constexpr WalkAwayDistance allWalkAwayDistances[] = {WalkAwayDistance::near, WalkAwayDistance::medium,
                                                            WalkAwayDistance::far, WalkAwayDistance::custom};
constexpr std::string_view rawValue(WalkAwayDistance d) {
    switch (d) {
        case WalkAwayDistance::near: return "desk";
        case WalkAwayDistance::medium: return "room";
        case WalkAwayDistance::far: return "far";
        case WalkAwayDistance::custom: return "custom";
    }
    return "room";
}
// Exactly "desk", "room", "far" or "custom"; anything else is no value.
constexpr std::optional<WalkAwayDistance> walkAwayDistanceFromRaw(std::string_view raw) {
    for (WalkAwayDistance d : allWalkAwayDistances)
        if (rawValue(d) == raw) return d;
    return std::nullopt;
}

enum class PairingPhase { showingCode, awaitingConfirmation, succeeded };

// Why the secret store (keyring) would not give the phone link its keys.
enum class KeyringProblem {
    none,
    // This run has no secret store at all.
    noStore,
    // The store has no keyring to keep them in: the user has to make one
    // (unlocking cannot help).
    noKeyring,
    // Nothing on the session offers a store: the user has to install or
    // start one (waiting cannot help).
    noService,
    // The keyring is locked.
    locked,
    // Nothing answers for the store on the session, or not in time.
    notAnswering,
    // The store answered with an error.
    refused,
};

// What an unpairing has left in the secret store (keyring) until the store
// has deleted it, and how the store took the last request to delete it.
struct UnpairingPending {
    // The forgotten phone's record: the phone is refused meanwhile.
    bool phoneKeys = false;
    // The machine's own identity: no new one is made, so no phone can be
    // paired, until it is gone.
    bool identity = false;
    // The last request to delete went unanswered (it may still be carried
    // out), rather than refused.
    bool unanswered = false;
    // The names of the forgotten phones whose keys are left, where known
    // (a phone forgotten by an older version has none written down).
    std::vector<std::string> phoneNames;

    explicit operator bool() const { return phoneKeys || identity; }
    bool operator==(const UnpairingPending&) const = default;
};

// Everything a companion provider reports, read at once. Equal snapshots
// mean no change to announce.
struct CompanionStatus {
    std::optional<std::string> pairedDeviceName;
    // Always absent from the companion controller; views must cope.
    std::optional<std::string> pairedDeviceModel;
    std::optional<Date> pairedAt;
    CompanionConnection connection;
    CompanionProximity proximity = CompanionProximity::unknown;
    bool lockWhenWalkingAway = false;
    WalkAwayDistance walkAwayDistance = WalkAwayDistance::medium;
    bool unlockWithFaceID = false;
    WalkAwayActivity walkAwayActivity;
    bool walkAwayHoldWhileActive = true;
    int walkAwayDelay = 10;  // seconds
    bool hasWalkAwayCalibration = false;
    WalkAwayCalibrationPhase walkAwayCalibration;
    // dBm: the smoothed value when there is one, else the last raw reading.
    std::optional<int> walkAwaySignal;
    PairingPhase pairingPhase = PairingPhase::showingCode;
    // The text of the QR code, the code to show and when the offer lapses.
    std::optional<std::string> pairingPayload;
    std::optional<std::string> pairingCode;
    std::optional<Date> pairingExpiresAt;
    // The owner is being asked for their password before a code is shown.
    bool pairingAwaitingOwner = false;
    // A code was shown since the pairing window opened (so one that is gone
    // has expired or been used up).
    bool pairingCodeWasShown = false;

    // Why the phone link cannot read its keys from the secret store
    // (keyring), which keeps it off: nothing that needs it is offered.
    KeyringProblem keyring = KeyringProblem::none;
    // The name of the phone just paired whose keys the keyring would not
    // keep: it is not paired.
    std::optional<std::string> pairingNotSaved;
    // An unpairing whose deletions the secret store has not all carried out;
    // they are retried meanwhile.
    UnpairingPending unpairingPending;
    // The link is reading its identity (at the start, and right after an
    // unpairing) and nothing yet says why it has none: no code can be made
    // until it is in.
    bool linkStarting = false;

    bool isPaired() const { return pairedDeviceName.has_value(); }
    bool needsKeyring() const { return keyring != KeyringProblem::none; }
    bool operator==(const CompanionStatus&) const = default;
};

}  // namespace tarnwick
