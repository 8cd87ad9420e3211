#include "PhoneControls.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace tarnwick {

std::optional<AudioStatus::Device> AudioStatus::currentDevice() const {
    if (!currentDeviceID) return std::nullopt;
    for (const auto& d : devices)
        if (d.id == *currentDeviceID) return d;
    return std::nullopt;
}

namespace {

// Canonically equivalent texts (a precomposed letter and its decomposed form)
// must match, so both sides are compared in NFC.
std::string nfc(const std::string& s) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return s;
    const icu::UnicodeString normalized = n->normalize(icu::UnicodeString::fromUTF8(s), status);
    if (U_FAILURE(status)) return s;
    std::string out;
    normalized.toUTF8String(out);
    return out;
}

bool listed(const std::string& wanted, const std::vector<std::string>& list) {
    const std::string key = nfc(wanted);
    return std::any_of(list.begin(), list.end(), [&](const std::string& e) { return e == wanted || nfc(e) == key; });
}

}  // namespace

std::optional<ActionResult::Refusal> RemoteControlGate::refusal(const Action& action, bool macLocked,
                                                                const std::vector<std::string>& listedApps,
                                                                const std::vector<std::string>& listedShortcuts,
                                                                bool shortcutsAvailable) {
    using R = ActionResult::Refusal;
    if (const auto* open = action.as<Action::OpenApp>()) {
        if (macLocked) return R::locked;
        return listed(open->bundleID, listedApps) ? std::nullopt : std::optional(R::notListed);
    }
    if (const auto* run = action.as<Action::RunShortcut>()) {
        if (macLocked) return R::locked;
        if (!shortcutsAvailable) return R::unsupported;
        return listed(run->name, listedShortcuts) ? std::nullopt : std::optional(R::notListed);
    }
    return std::nullopt;
}

}  // namespace tarnwick
