#pragma once
// The one model behind the settings window: the selected pane, the values only
// the window holds (fingerprint presence, recent photos, displays, cameras,
// permission rows, two error texts), every setting the panes edit (read from
// and written to the settings store on each access, never cached), and the
// window-level actions (shortcut edits, background import, permission
// requests, reset, delete everything, opening files).
//
// GUI thread only. Every setter and every action that writes first emits
// aboutToChange() and then writes; a coalesced changed() follows on a later
// event-loop turn, and the panes re-read everything on it. Closures handed to
// dialogs hold the model through a QPointer, so an answer that arrives after
// the model is gone does nothing.

#include <QFileDialog>
#include <QObject>
#include <QPointer>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Background/SystemWallpaperAsset.h"
#include "Background/WallpaperPicker.h"
#include "HotKeys/LockShortcut.h"
#include "Settings/AppSettings.h"
#include "Settings/LockSettingsTypes.h"

class QMessageBox;
class QWidget;

namespace tarnwick {

class AppSettings;
class NotificationCenter;
class UpdaterController;

enum class PermissionKind { accessibility, camera };

struct PermissionStatus {
    std::string name;
    PermissionKind kind = PermissionKind::accessibility;
    bool ok = false;        // nothing needs doing
    bool required = false;  // a feature in use needs it
    std::string detail;
    bool operator==(const PermissionStatus&) const = default;
};

// Whether failed-attempt photos can use a camera. There is no permission
// prompt here: a camera is usable when its device node can be opened.
enum class CameraAuthorization { notDetermined, restricted, denied, authorized, unknown };

class SettingsModel : public QObject {
    Q_OBJECT
public:
    enum class Pane { general, lock, iphone, agents, alerts };
    static constexpr std::array<Pane, 5> kAllPanes{Pane::general, Pane::lock, Pane::iphone, Pane::agents, Pane::alerts};
    static std::optional<Pane> paneFromRaw(std::string_view raw);
    static std::string_view rawValue(Pane pane);
    static std::string_view title(Pane pane);
    // The freedesktop icon name drawn for the pane in the sidebar.
    static std::string_view symbol(Pane pane);

    struct Camera {
        std::string id;
        std::string name;
        bool operator==(const Camera&) const = default;
    };

    // The settings window's own actions, each given by the application.
    struct Callbacks {
        std::function<void()> onLock;
        std::function<void()> onChangePasscode;
        std::function<void()> onDeleteApp;
        std::function<void()> onPairIPhone;
    };

    // What the model reads of the system and how it reaches the desktop;
    // the composition root sets the real ones, tests their own. Every member
    // may be left empty: the model then reads "nothing there" (no fingerprint,
    // no displays, no cameras, no input protection, no wallpapers) and an
    // action that needs it does nothing.
    struct Environment {
        // A fingerprint reader with an enrolled finger answers.
        std::function<bool()> touchIDAvailable;
        // The connected displays' names, in the system's screen order.
        std::function<std::vector<std::string>()> displayNames;
        // What the last look at the cameras found; both answer at once.
        std::function<std::vector<Camera>()> cameras;
        std::function<CameraAuthorization()> cameraAuthorization;
        // Looks at the cameras again off the GUI thread (opening a device
        // can stall); the closure runs on the GUI thread once the two above
        // give the new answer. Empty: they are taken as they are.
        std::function<void(std::function<void()> done)> refreshCameras;
        // Input protection (keyboard and pointer grabs on the lock screen) is
        // possible: an X11 session.
        std::function<bool()> inputProtectionPossible;
        // Hands a file or folder to the desktop's default application
        // (xdg-open with an argument vector); false when it could not start.
        std::function<bool(const std::filesystem::path&)> openPath;
        // Shows a file selected in the file manager.
        std::function<bool(const std::filesystem::path&)> revealPath;
        // The running program's file (for "Show in file manager").
        std::filesystem::path executable;
        std::function<void()> beep;
        std::function<std::vector<SystemWallpaperAsset>()> wallpaperAssets;
        // The failed-attempt photos' folder (created when missing; throws when
        // it cannot be) and the newest photos in it.
        std::function<std::filesystem::path()> photoFolder;
        std::function<std::vector<std::filesystem::path>(std::size_t)> recentPhotos;
        UpdaterController* updater = nullptr;
        // Answers a confirmation alert: true for its acting button.
        // None: the alert is shown modally.
        std::function<bool(QMessageBox&)> runAlert;
    };

    SettingsModel(AppSettings& settings, NotificationCenter& notifications, Callbacks callbacks,
                  Environment environment);
    ~SettingsModel() override;

    AppSettings& settings() { return settings_; }
    const Callbacks& callbacks() const { return callbacks_; }
    Environment& environment() { return env_; }

    // The settings window; sheets and dialogs attach to it.
    QPointer<QWidget> hostWindow;

    // ---- Published values ----
    Pane selection() const { return selection_; }
    void setSelection(Pane pane);
    bool touchIDAvailable() const { return touchIDAvailable_; }
    const std::optional<std::string>& launchAtLoginError() const { return launchAtLoginError_; }
    const std::vector<std::filesystem::path>& recentPhotos() const { return recentPhotos_; }
    const std::vector<PermissionStatus>& permissions() const { return permissions_; }
    const std::vector<std::string>& displayNames() const { return displayNames_; }
    const std::vector<Camera>& cameras() const { return cameras_; }
    const std::optional<std::string>& mediaImportError() const { return mediaImportError_; }
    void setMediaImportError(std::optional<std::string> text);

    // ---- Settings (each setter announces, then writes) ----
    bool launchAtLogin() const;
    void setLaunchAtLogin(bool on);
    bool automaticUpdates() const;
    void setAutomaticUpdates(bool on);
    bool showsAgentCountInMenuBar() const;
    void setShowsAgentCountInMenuBar(bool on);
    std::string lockTitle() const;
    void setLockTitle(const std::string& title);
    BackgroundEffectKind backgroundKind() const;
    void setBackgroundKind(BackgroundEffectKind kind);
    double blurLevel() const;
    void setBlurLevel(double level);
    std::string backgroundColorID() const;
    void setBackgroundColorID(const std::string& id);
    bool hasBackgroundMedia() const;
    InputAppearanceMode inputAppearance() const;
    void setInputAppearance(InputAppearanceMode mode);
    bool liquidGlassInputs() const;
    void setLiquidGlassInputs(bool on);
    std::string unlockDisplayChoice() const;
    void setUnlockDisplayChoice(const std::string& name);
    std::vector<std::string> displayChoices() const;
    std::string passcodeDescription() const;
    bool useTouchID() const;
    void setUseTouchID(bool on);
    TouchIDTriggerKey touchIDKey() const;
    void setTouchIDKey(TouchIDTriggerKey key);
    bool touchIDPromptOnLock() const;
    void setTouchIDPromptOnLock(bool on);
    bool capturePhotoOnFailure() const;
    void setCapturePhotoOnFailure(bool on);
    std::string failedAttemptCameraChoice() const;
    void setFailedAttemptCameraChoice(const std::string& id);
    std::vector<Camera> failedAttemptCameraChoices() const;
    std::int64_t maxFailedAttemptPhotos() const;
    void setMaxFailedAttemptPhotos(std::int64_t count);
    bool clearClipboardOnLock() const;
    void setClearClipboardOnLock(bool on);
    std::string version() const;
    std::optional<std::string> build() const;

    // ---- Actions ----
    void refresh();
    // False when refused: an index outside the list, a duplicate of another
    // entry (with a beep), a change that would leave no complete shortcut
    // (with a beep), or a list the store could not keep (one log line).
    bool setShortcut(const LockShortcut& shortcut, int index);
    // A change that would leave no complete shortcut is refused with a beep.
    void removeShortcut(int index);
    // Appends the unrecorded placeholder unless one is already there.
    void addShortcut();

    void openBackgroundMediaPanel(const std::optional<std::filesystem::path>& startingAt, bool showsHiddenFiles);
    void chooseAppleWallpaper();
    // Copies and measures the file on a worker, then stores it (or says it
    // could not) on the GUI thread.
    void importBackgroundMedia(const std::filesystem::path& url);
    // Imports started and not yet stored or refused.
    int importsRunning() const { return importsRunning_; }
    void clearBackgroundMedia();
    void grant(PermissionKind kind);
    void resetAllSettings();
    void deleteApp();
    void revealApp();
    void openFailedAttemptsFolder();
    void openPhoto(const std::filesystem::path& photo);

    // The dialogs while they are up (tests drive them).
    QFileDialog* mediaPanel() const { return mediaPanel_; }
    WallpaperPicker* wallpaperPicker() const { return wallpaperPicker_; }

    // The confirmation alerts, built as shown (tests read their buttons). The
    // button that acts is named "acting"; the others leave things as they are.
    static std::unique_ptr<QMessageBox> makeResetAlert(QWidget* parent);
    static std::unique_ptr<QMessageBox> makeDeleteAlert(QWidget* parent);

    // Writes the keys that reset restores, without asking.
    void performReset();

signals:
    // Before any value changes.
    void aboutToChange();
    // After one or more changes, once per event-loop turn.
    void changed();
    // Right after the selected pane changed.
    void selectionChanged(tarnwick::SettingsModel::Pane pane);
    // refresh() ran: the window was shown or raised. Pages that show what
    // lives outside the app (the agents' files) read it again.
    void refreshed();

private:
    void announceChange();
    void refreshPermissions();
    void finishImport(const std::filesystem::path& url,
                      const std::optional<AppSettings::PreparedBackgroundMedia>& prepared, const std::string& failure);
    // Stores the list and posts the shortcut notification; false when the
    // store could not keep it.
    bool storeShortcuts(const std::vector<LockShortcut>& list);
    bool runAlert(QMessageBox& alert);
    void beep();

    AppSettings& settings_;
    NotificationCenter& notifications_;
    Callbacks callbacks_;
    Environment env_;

    Pane selection_ = Pane::general;
    bool touchIDAvailable_ = false;
    std::optional<std::string> launchAtLoginError_;
    std::vector<std::filesystem::path> recentPhotos_;
    std::vector<PermissionStatus> permissions_;
    std::vector<std::string> displayNames_;
    std::vector<Camera> cameras_;
    std::optional<std::string> mediaImportError_;
    bool changePosted_ = false;
    int importsRunning_ = 0;
    // Stopped when the model goes: imports still copying end.
    std::stop_source importStop_;

    QPointer<QFileDialog> mediaPanel_;
    QPointer<WallpaperPicker> wallpaperPicker_;
};

}  // namespace tarnwick
