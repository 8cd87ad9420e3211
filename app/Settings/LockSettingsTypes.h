#pragma once
// Small value types of the lock-screen settings.

#include <array>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarnwick {

enum class BackgroundEffectKind { transparent, blur, color, media };
inline constexpr std::array<BackgroundEffectKind, 4> kAllBackgroundEffectKinds{
    BackgroundEffectKind::transparent, BackgroundEffectKind::blur, BackgroundEffectKind::color,
    BackgroundEffectKind::media};

enum class InputAppearanceMode { automatic, light, dark };  // raw values "auto", "light", "dark"
inline constexpr std::array<InputAppearanceMode, 3> kAllInputAppearanceModes{
    InputAppearanceMode::automatic, InputAppearanceMode::light, InputAppearanceMode::dark};

enum class BackgroundMediaKind { image, video };
enum class UnlockStyle { password, pin };
// The key that starts fingerprint unlock on the lock screen.
enum class TouchIDTriggerKey { returnKey, tab, escape, space };
// The foreground colour family of a lock panel: light text for dark
// backgrounds, dark text for bright ones.
enum class LockForegroundAppearance { light, dark };

std::string_view rawValue(BackgroundEffectKind v);
std::string_view rawValue(InputAppearanceMode v);
std::string_view rawValue(BackgroundMediaKind v);
std::string_view rawValue(UnlockStyle v);
std::string_view rawValue(TouchIDTriggerKey v);
std::optional<BackgroundEffectKind> backgroundEffectKindFromRaw(std::string_view raw);
std::optional<InputAppearanceMode> inputAppearanceModeFromRaw(std::string_view raw);
std::optional<TouchIDTriggerKey> touchIDTriggerKeyFromRaw(std::string_view raw);

class BackgroundMediaError : public std::runtime_error {
public:
    enum class Case { unsupportedMadeDesktop };
    explicit BackgroundMediaError(Case c)
        : std::runtime_error("The .madesktop file does not point to a readable wallpaper thumbnail."), kind(c) {}
    Case kind;
};

struct LockBackgroundSwatch {
    std::string id;
    std::string title;
    double red, green, blue;  // 0...1, opaque

    static const std::array<LockBackgroundSwatch, 8>& all();
    // The swatch with exactly this id, else the first ("black").
    static const LockBackgroundSwatch& swatch(std::string_view id);
};

// A started access to a file the user chose. On Linux a path needs no grant,
// so starting always succeeds; the file is not looked at (it may be on a
// share that hangs: whoever reads it finds out whether it can). The holder
// still calls stop() when it is done, as the lock screen does.
class SecurityScopedAccess {
public:
    explicit SecurityScopedAccess(std::filesystem::path url);
    const std::filesystem::path& url() const { return url_; }
    bool started() const { return started_; }
    void stop() { started_ = false; }

private:
    std::filesystem::path url_;
    bool started_ = true;
};

}  // namespace tarnwick
