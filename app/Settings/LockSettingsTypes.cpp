#include "Settings/LockSettingsTypes.h"

#include <unistd.h>

namespace tarnwick {

std::string_view rawValue(BackgroundEffectKind v) {
    switch (v) {
        case BackgroundEffectKind::transparent:
            return "transparent";
        case BackgroundEffectKind::blur:
            return "blur";
        case BackgroundEffectKind::color:
            return "color";
        case BackgroundEffectKind::media:
            return "media";
    }
    return "blur";
}

std::string_view rawValue(InputAppearanceMode v) {
    switch (v) {
        case InputAppearanceMode::automatic:
            return "auto";
        case InputAppearanceMode::light:
            return "light";
        case InputAppearanceMode::dark:
            return "dark";
    }
    return "auto";
}

std::string_view rawValue(BackgroundMediaKind v) {
    return v == BackgroundMediaKind::video ? "video" : "image";
}
std::string_view rawValue(UnlockStyle v) {
    return v == UnlockStyle::pin ? "pin" : "password";
}

std::string_view rawValue(TouchIDTriggerKey v) {
    switch (v) {
        case TouchIDTriggerKey::returnKey:
            return "returnKey";
        case TouchIDTriggerKey::tab:
            return "tab";
        case TouchIDTriggerKey::escape:
            return "escape";
        case TouchIDTriggerKey::space:
            return "space";
    }
    return "returnKey";
}

std::optional<BackgroundEffectKind> backgroundEffectKindFromRaw(std::string_view raw) {
    for (auto k : kAllBackgroundEffectKinds)
        if (rawValue(k) == raw) return k;
    return std::nullopt;
}

std::optional<InputAppearanceMode> inputAppearanceModeFromRaw(std::string_view raw) {
    for (auto k : kAllInputAppearanceModes)
        if (rawValue(k) == raw) return k;
    return std::nullopt;
}

std::optional<TouchIDTriggerKey> touchIDTriggerKeyFromRaw(std::string_view raw) {
    for (auto k :
         {TouchIDTriggerKey::returnKey, TouchIDTriggerKey::tab, TouchIDTriggerKey::escape, TouchIDTriggerKey::space})
        if (rawValue(k) == raw) return k;
    return std::nullopt;
}

const std::array<LockBackgroundSwatch, 8>& LockBackgroundSwatch::all() {
    static const std::array<LockBackgroundSwatch, 8> table{{
        {"black", "Black", 0.02, 0.02, 0.02},
        {"graphite", "Graphite", 0.12, 0.13, 0.15},
        {"navy", "Navy", 0.04, 0.09, 0.18},
        {"forest", "Forest", 0.04, 0.18, 0.12},
        {"burgundy", "Burgundy", 0.22, 0.04, 0.08},
        {"slate", "Slate", 0.42, 0.46, 0.5},
        {"fog", "Fog", 0.86, 0.86, 0.86},
        {"white", "White", 0.96, 0.96, 0.96},
    }};
    return table;
}

const LockBackgroundSwatch& LockBackgroundSwatch::swatch(std::string_view id) {
    for (const auto& s : all())
        if (s.id == id) return s;
    return all().front();
}

SecurityScopedAccess::SecurityScopedAccess(std::filesystem::path url) : url_(std::move(url)) {}

}  // namespace tarnwick
