#include "HotKeys/LockShortcut.h"

namespace tarnwick {

std::string LockShortcut::displayText() const {
    std::string s;
    if (modifiers & keycodes::kControl) s += "⌃";
    if (modifiers & keycodes::kOption) s += "⌥";
    if (modifiers & keycodes::kShift) s += "⇧";
    if (modifiers & keycodes::kCommand) s += "⌘";
    return s + label;
}

nlohmann::json toJson(const LockShortcut& s) {
    return {{"keyCode", s.keyCode}, {"modifiers", s.modifiers}, {"label", s.label}};
}

std::optional<LockShortcut> lockShortcutFromJson(const nlohmann::json& j) {
    if (!j.is_object()) return std::nullopt;
    auto k = j.find("keyCode"), m = j.find("modifiers"), l = j.find("label");
    if (k == j.end() || m == j.end() || l == j.end()) return std::nullopt;
    if (!k->is_number_integer() || !m->is_number_integer() || !l->is_string()) return std::nullopt;
    return LockShortcut{k->get<std::int64_t>(), m->get<std::int64_t>(), l->get<std::string>()};
}

}  // namespace tarnwick
