#pragma once
// A global lock shortcut: a stored key code, its modifier flags and the label
// the key is shown with. Coded as {"keyCode", "modifiers", "label"}; all three
// are required when reading.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "KeyCodes.h"

namespace tarnwick {

struct LockShortcut {
    std::int64_t keyCode = -1;   // -1: not recorded yet
    std::int64_t modifiers = 0;  // stored modifier flags (KeyCodes.h)
    std::string label;

    static constexpr std::int64_t kModifierMask = keycodes::kModifierMask;

    // Control-Option-Command-L.
    static LockShortcut defaultShortcut() {
        return {keycodes::code(keycodes::Key::l), keycodes::kControl | keycodes::kOption | keycodes::kCommand, "L"};
    }
    static std::vector<LockShortcut> defaultList() { return {defaultShortcut()}; }

    // A key and at least one of the four modifiers.
    bool isSet() const { return keyCode >= 0 && (modifiers & kModifierMask) != 0; }
    // "⌃⌥⇧⌘" for the modifiers present, in that order, then the label.
    std::string displayText() const;

    bool operator==(const LockShortcut&) const = default;
};

nlohmann::json toJson(const LockShortcut& s);
// nullopt unless `j` is an object with an integer "keyCode", an integer
// "modifiers" and a text "label".
std::optional<LockShortcut> lockShortcutFromJson(const nlohmann::json& j);

}  // namespace tarnwick
