#pragma once
// Which display gets the passcode input while every display shows a lock window.
// Pure and stateless; callable from any thread.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tarnwick {

// One display that could host the input. `Id` is whatever the caller uses to find its way back
// (a display identifier, a lock window's identity); it needs only `==`.
template <class Id>
struct UnlockDisplayCandidate {
    Id id;
    std::string name;  // the display's name as the user sees it in settings

    bool operator==(const UnlockDisplayCandidate&) const = default;
};

namespace UnlockDisplayPolicy {

// First rule that applies: no candidates gives none; the first candidate whose name equals
// `preferredName` exactly (no case folding: the name was stored from this same list); the
// pointer's display when it is a candidate; the main display when it is a candidate; the first
// candidate.
template <class Id>
std::optional<Id> choose(const std::vector<UnlockDisplayCandidate<Id>>& among,
                         std::optional<std::string_view> preferredName,
                         const std::type_identity_t<std::optional<Id>>& pointerDisplay,
                         const std::type_identity_t<std::optional<Id>>& mainDisplay) {
    if (among.empty()) return std::nullopt;
    const auto isCandidate = [&](const Id& id) {
        return std::ranges::any_of(among, [&](const auto& c) { return c.id == id; });
    };
    if (preferredName) {
        const auto named = std::ranges::find_if(among, [&](const auto& c) { return c.name == *preferredName; });
        if (named != among.end()) return named->id;
    }
    if (pointerDisplay && isCandidate(*pointerDisplay)) return pointerDisplay;
    if (mainDisplay && isCandidate(*mainDisplay)) return mainDisplay;
    return among.front().id;
}

}  // namespace UnlockDisplayPolicy

}  // namespace tarnwick
