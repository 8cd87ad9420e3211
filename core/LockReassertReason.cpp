#include "LockReassertReason.h"

#include <array>
#include <utility>

namespace tarnwick {

namespace {

constexpr std::array<std::pair<LockReassertReason, std::string_view>, 3> kTexts{{
    {LockReassertReason::otherAppActivated, "otherAppActivated"},
    {LockReassertReason::lockAppInactive, "lockAppInactive"},
    {LockReassertReason::presentationOptionsDropped, "presentationOptionsDropped"},
}};

}  // namespace

std::string_view rawValue(LockReassertReason reason) {
    for (const auto& [r, text] : kTexts)
        if (r == reason) return text;
    return {};
}

std::optional<LockReassertReason> lockReassertReasonFromRaw(std::string_view raw) {
    for (const auto& [r, text] : kTexts)
        if (text == raw) return r;
    return std::nullopt;
}

}  // namespace tarnwick
