#include "Companion/PairingPresenter.h"

#include <chrono>
#include <cstdio>

#include "Utf8.h"

namespace tarnwick {

namespace PairingPresenter {

SpokenText countdown(Date expiresAt, Date now) {
    // Whole seconds, cut toward zero, never below zero.
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(expiresAt - now).count();
    const long long remaining = left < 0 ? 0 : left;
    if (remaining < 1) return {"Code expired", "Code expired"};
    const long long m = remaining / 60, s = remaining % 60;
    char seconds[8];
    std::snprintf(seconds, sizeof seconds, "%02lld", s);
    return {"Code expires in " + std::to_string(m) + ":" + seconds,
            "Code expires in " + std::to_string(m) + " minutes " + std::to_string(s) + " seconds"};
}

SpokenText code(const std::optional<std::string>& code) {
    if (!code) return {"\u2013\u2013\u2013 \u2013\u2013\u2013", "No pairing code yet"};
    std::string spoken = "Pairing code";
    for (std::size_t i = 0; i < code->size();) {
        std::size_t len = utf8::sequenceLength(*code, i);
        if (len == 0) len = 1;
        spoken += ' ';
        spoken.append(*code, i, len);
        i += len;
    }
    return {*code, spoken};
}

PairingContent content(const CompanionStatus& status, bool wantsNewPhone) {
    PairingContent c;
    c.code = code(status.pairingCode);
    if (status.unpairingPending) c.notice = unpairingPendingText;
    if (status.needsKeyring) {
        // Nothing here could work: no code, no offer, no new phone.
        c.screen = PairingScreen::unavailable;
        c.title = unavailableTitle;
        c.message = status.noKeyring ? noKeyringText : needsKeyringText;
        return c;
    }
    if (status.pairedDeviceName && !wantsNewPhone && status.pairingPhase != PairingPhase::succeeded) {
        c.screen = PairingScreen::alreadyPaired;
        c.title = *status.pairedDeviceName + " is paired";
        c.message =
            "Tarnwick works with one iPhone at a time. Pairing a new one replaces it and moves Face ID unlock to "
            "the new phone.";
        return c;
    }
    if (status.pairingNotSaved && status.pairingPhase == PairingPhase::showingCode) {
        c.screen = PairingScreen::notSaved;
        c.title = notSavedTitle;
        c.message = "The keyring did not keep the keys of " + *status.pairingNotSaved +
                    ", so it is not paired. Check that the keyring is unlocked, then show a new code.";
        return c;
    }
    switch (status.pairingPhase) {
        case PairingPhase::showingCode:
            c.screen = PairingScreen::showingCode;
            c.title = "Pair your iPhone";
            c.payload = status.pairingPayload;
            c.expiresAt = status.pairingExpiresAt;
            if (c.payload) break;
            // Only a code that was on show can have expired.
            if (status.pairingAwaitingOwner) {
                c.squareText = awaitingOwnerText;
            } else if (status.pairingCodeWasShown) {
                c.squareText = expiredText;
                c.squareButton = newCodeButton;
                c.squareLapsed = true;
            } else {
                c.squareText = noCodeYetText;
                c.squareButton = firstCodeButton;
            }
            break;
        case PairingPhase::awaitingConfirmation:
            c.screen = PairingScreen::awaitingConfirmation;
            c.title = "Confirm on your iPhone";
            c.message = "Make sure your iPhone shows the same code, then confirm there.";
            break;
        case PairingPhase::succeeded:
            c.screen = PairingScreen::succeeded;
            c.title = "Paired with " + status.pairedDeviceName.value_or("your iPhone");
            c.message =
                "You can now unlock with Face ID, lock when you walk away and answer agent requests from your phone.";
            break;
    }
    return c;
}

bool needsOfferOnShow(const CompanionStatus& status) {
    return !status.needsKeyring && !status.isPaired() && !status.pairingPayload;
}

}  // namespace PairingPresenter

}  // namespace tarnwick
