#pragma once
// The application's lock-screen and general settings over the user defaults.
// Nothing is cached: every read goes to the defaults and every write lands
// there at once. Each property has its key, its fallback for a missing or
// unusable value and its clamping, below. GUI thread only.
//
// Background media is copied into the support folder ("backgrounds", 0600)
// and stored as the copy's absolute path (the "bookmark" data holds its UTF-8
// bytes), so a moved or deleted original does not take the background with
// it. Only a copy inside our own folders is ever deleted through a stored path.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Defaults.h"
#include "HotKeys/LockShortcut.h"
#include "LoginItem.h"
#include "Settings/LockSettingsTypes.h"

namespace tarnwick {

class AppSettings {
public:
    // Over the user defaults and the platform's login item, which must outlive it.
    AppSettings(Defaults& defaults, LoginItem& loginItem);

    static constexpr const char* shortcutChangedNotification = "tarnwick.shortcutChanged";
    static constexpr const char* menuBarChangedNotification = "tarnwick.menuBarChanged";

    // Keys.
    static constexpr const char* titleKey = "lockTitle";
    static constexpr const char* backgroundEffectKey = "backgroundEffectKind";
    static constexpr const char* blurKey = "blurLevel";
    static constexpr const char* backgroundColorKey = "backgroundColorID";
    static constexpr const char* backgroundMediaPathKey = "backgroundMediaPath";
    static constexpr const char* backgroundMediaBookmarkKey = "backgroundMediaBookmark";
    static constexpr const char* backgroundMediaKindKey = "backgroundMediaKind";
    static constexpr const char* backgroundMediaDisplayNameKey = "backgroundMediaDisplayName";
    static constexpr const char* backgroundMediaBrightnessKey = "backgroundMediaBrightness";
    static constexpr const char* inputAppearanceKey = "inputAppearanceMode";
    static constexpr const char* liquidGlassInputsKey = "liquidGlassInputsEnabled";
    static constexpr const char* captureKey = "capturePhotoOnFailure";
    static constexpr const char* maxPhotosKey = "maxFailedAttemptPhotos";
    static constexpr const char* touchIDKey = "useTouchID";
    static constexpr const char* touchIDPromptKey = "touchIDPromptOnLock";
    static constexpr const char* touchIDKeyKey = "touchIDTriggerKey";
    static constexpr const char* unlockDisplayKey = "unlockDisplayName";
    static constexpr const char* unlockStyleKey = "unlockStyle";
    static constexpr const char* pinLengthKey = "pinLength";
    static constexpr const char* shortcutKeyCodeKey = "lockShortcutKeyCode";
    static constexpr const char* shortcutModifiersKey = "lockShortcutModifiers";
    static constexpr const char* shortcutLabelKey = "lockShortcutLabel";
    static constexpr const char* shortcutsKey = "lockShortcuts";
    static constexpr const char* showsAgentCountKey = "menuBarShowsAgentCount";

    Defaults& defaults() { return defaults_; }

    std::string lockTitle() const;
    void setLockTitle(const std::string& title);
    std::string displayTitle() const;

    BackgroundEffectKind backgroundEffectKind() const;
    void setBackgroundEffectKind(BackgroundEffectKind kind);

    double blurLevel() const;
    void setBlurLevel(double level);

    std::string backgroundColorID() const;
    void setBackgroundColorID(const std::string& id);

    InputAppearanceMode inputAppearanceMode() const;
    void setInputAppearanceMode(InputAppearanceMode mode);

    bool liquidGlassInputsEnabled() const;
    void setLiquidGlassInputsEnabled(bool on);

    bool capturePhotoOnFailure() const;
    void setCapturePhotoOnFailure(bool on);

    std::int64_t maxFailedAttemptPhotos() const;
    void setMaxFailedAttemptPhotos(std::int64_t count);

    bool useTouchID() const;
    void setUseTouchID(bool on);
    // Whether fingerprint unlock can be used now; read when "useTouchID" is missing.
    std::function<bool()> biometricAvailable = [] { return false; };

    bool touchIDPromptOnLock() const;
    void setTouchIDPromptOnLock(bool on);

    TouchIDTriggerKey touchIDTriggerKey() const;
    void setTouchIDTriggerKey(TouchIDTriggerKey key);

    std::optional<std::string> unlockDisplayName() const;
    void setUnlockDisplayName(const std::optional<std::string>& name);

    UnlockStyle unlockStyle() const;
    void setUnlockStyle(UnlockStyle style);

    int pinLength() const;
    void setPinLength(int length);

    bool showsAgentCountInMenuBar() const;

    std::vector<LockShortcut> lockShortcuts() const;
    // Drops later duplicates, stores the default list for an empty one, and
    // answers whether the list now stored is the one asked for (false when it
    // could not be encoded or the write did not land).
    bool setLockShortcuts(const std::vector<LockShortcut>& shortcuts);

    // Background media.
    std::optional<std::filesystem::path> backgroundMediaURL() const;
    std::optional<std::filesystem::path> legacyBackgroundMediaURL() const;
    std::optional<BackgroundMediaKind> backgroundMediaKind() const;
    std::string backgroundMediaDisplayName() const;
    // Copies the file into the support folder and stores the copy. Only a
    // regular file of at most kMaxBackgroundMediaBytes is taken. Throws
    // BackgroundMediaError or std::runtime_error; on failure nothing is stored.
    void storeBackgroundMedia(const std::filesystem::path& url);
    // storeBackgroundMedia in two steps, so that the copy (up to
    // kMaxBackgroundMediaBytes) and the brightness measurement can run off
    // the GUI thread: the preparer does the file work and touches no setting
    // (it may run on any thread, and outlive this object); adopting the
    // result stores it, on the GUI thread.
    struct PreparedBackgroundMedia {
        std::filesystem::path copy;
        BackgroundMediaKind kind = BackgroundMediaKind::image;
        std::string displayName;
        double brightness = -1;
    };
    using BackgroundMediaPreparer = std::function<PreparedBackgroundMedia(const std::filesystem::path& url)>;
    // Once `stop` is requested, a copy under way ends (leaving no file) with an exception.
    BackgroundMediaPreparer backgroundMediaPreparer(std::stop_token stop = {}) const;
    void adoptBackgroundMedia(const PreparedBackgroundMedia& media);
    static constexpr std::uintmax_t kMaxBackgroundMediaBytes = std::uintmax_t{512} * 1024 * 1024;
    // Where imported backgrounds are copied.
    static std::filesystem::path backgroundsFolder();
    void clearBackgroundMedia();
    std::unique_ptr<SecurityScopedAccess> beginBackgroundMediaAccess();
    LockForegroundAppearance autoInputAppearance(std::optional<double> screenBrightness) const;

    // What the lock-screen backgrounds supply: the thumbnail a dynamic-desktop
    // description points to, a picture's average luminance (0...1), and the
    // luminance of a swatch. Until they are set, a description has no
    // thumbnail and a picture no measured brightness.
    std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)> madeDesktopThumbnail;
    std::function<std::optional<double>(const std::filesystem::path&)> averageLuminance;
    // The folder older versions copied backgrounds into.
    std::function<std::filesystem::path()> legacyBackgroundsFolder;

    LoginItem::Status loginItemStatus() const { return loginItem_.status(); }
    // Launch at login. Throws the service's error unchanged.
    void setLaunchAtLoginEnabled(bool enabled);
    std::string launchAtLoginUnavailableReason() const;

    void eraseForUninstall();

private:
    void removeLegacyBackgroundCopy();
    void removeOwnedBackgroundCopy();

    Defaults& defaults_;
    LoginItem& loginItem_;
};

}  // namespace tarnwick
