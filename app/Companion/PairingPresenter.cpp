#include "Companion/PairingPresenter.h"

#include <chrono>
#include <cctype>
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
    if (const auto keyring = keyringNotice(status)) {
        // Nothing here could work: no code, no offer, no new phone.
        c.screen = PairingScreen::unavailable;
        c.title = unavailableTitle;
        c.message = *keyring;
        c.notice = unpairingNotice(status.unpairingPending);
        return c;
    }
    if (status.unpairingPending.identity && !status.pairedDeviceName) {
        // No identity until the old one is gone: no code can be made.
        c.screen = PairingScreen::unpairing;
        c.title = unpairingTitle;
        c.message = unpairingDetail(status.unpairingPending).value_or("");
        return c;
    }
    c.notice = unpairingNotice(status.unpairingPending);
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
            // No code is offered that the link cannot make yet.
            if (!linkCanPair(status)) c.squareButton.reset();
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

bool linkCanPair(const CompanionStatus& status) {
    return !status.needsKeyring() && !status.unpairingPending.identity && !status.linkStarting;
}

bool needsOfferOnShow(const CompanionStatus& status) {
    return linkCanPair(status) && !status.isPaired() && !status.pairingPayload;
}

std::optional<std::string> keyringNotice(const CompanionStatus& status) {
    switch (status.keyring) {
        case KeyringProblem::none:
            return std::nullopt;
        case KeyringProblem::noStore:
            return "The phone link needs a keyring (the desktop\u2019s Secret Service) to keep its keys.";
        case KeyringProblem::noKeyring:
            return "The phone link needs a keyring (the desktop\u2019s Secret Service) to keep its keys, and this "
                   "desktop has none yet. It comes up on its own once one is created.";
        case KeyringProblem::noService:
            return "The phone link needs a keyring (the desktop\u2019s Secret Service) to keep its keys, and this "
                   "desktop has none running. Install or start one (GNOME Keyring or similar); the link comes up "
                   "on its own once it runs.";
        case KeyringProblem::locked:
            return "The phone link needs the keyring (the desktop\u2019s Secret Service) unlocked to read its keys. It "
                   "comes up on its own once the keyring is unlocked.";
        case KeyringProblem::notAnswering:
            return "The keyring (the desktop\u2019s Secret Service) does not answer, so the phone link cannot read its "
                   "keys. It comes up on its own once the keyring answers.";
        case KeyringProblem::refused:
            return "The keyring (the desktop\u2019s Secret Service) answered with an error, so the phone link cannot "
                   "read its keys. Tarnwick keeps asking; the link comes up on its own once the keyring gives them.";
    }
    return std::nullopt;
}

namespace {

// "Ada’s iPhone", "Ada’s iPhone and Bob’s iPhone", "A, B and C".
std::string namesInText(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
        out += names[i];
    }
    return out;
}

// "the keyring does not answer, so the phone’s keys may still be in it. …"
std::optional<std::string> unpairingSentence(const UnpairingPending& p) {
    if (!p) return std::nullopt;
    // Named where known: with a new phone paired, "the phone" could be taken for it.
    const std::string phoneKeys =
        p.phoneNames.empty() ? "the phone\u2019s keys" : "the keys of " + namesInText(p.phoneNames);
    const std::string left = p.phoneKeys && p.identity ? phoneKeys + " and this Mac\u2019s old keys"
                             : p.phoneKeys             ? phoneKeys
                                                       : "this Mac\u2019s old keys";
    std::string out = p.unanswered ? "the keyring (the desktop\u2019s Secret Service) does not answer, so " + left +
                                         " may still be in it"
                                   : left + " are still in the keyring";
    out += ". Tarnwick keeps trying to remove them";
    if (p.phoneKeys)
        out += p.phoneNames.size() > 1 ? " and refuses those phones meanwhile" : " and refuses that phone meanwhile";
    if (p.identity) out += "; a new iPhone can be paired once they are gone";
    return out + ".";
}

}  // namespace

std::optional<std::string> unpairingNotice(const UnpairingPending& pending) {
    const auto sentence = unpairingSentence(pending);
    if (!sentence) return std::nullopt;
    return std::string(unpairingTitle) + ": " + *sentence;
}

std::optional<std::string> unpairingDetail(const UnpairingPending& pending) {
    auto sentence = unpairingSentence(pending);
    // Every sentence starts with a lower-case ASCII letter.
    if (sentence) (*sentence)[0] = static_cast<char>(std::toupper(static_cast<unsigned char>((*sentence)[0])));
    return sentence;
}

}  // namespace PairingPresenter

}  // namespace tarnwick
