#include "Settings/SettingsModel.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QThreadPool>
#include <QTimer>
#include <algorithm>
#include <cctype>

#include "Background/SystemWallpaperLibrary.h"
#include "Background/WallpaperPicker.h"
#include "Logging/AppLog.h"
#include "Settings/AppSettings.h"
#include "Settings/NotificationCenter.h"
#include "Storage/SupportFolder.h"

namespace tarnwick {
namespace {

struct PaneInfo {
    SettingsModel::Pane pane;
    const char* raw;
    const char* title;
    const char* symbol;
};
constexpr std::array<PaneInfo, 5> kPanes{{
    {SettingsModel::Pane::general, "general", "General", "preferences-system"},
    {SettingsModel::Pane::lock, "lock", "Lock Screen", "system-lock-screen"},
    {SettingsModel::Pane::iphone, "iphone", "iPhone", "phone"},
    {SettingsModel::Pane::agents, "agents", "Agents", "utilities-terminal"},
    {SettingsModel::Pane::alerts, "alerts", "Alerts", "preferences-desktop-notification"},
}};

constexpr const char* kActingButton = "acting";
constexpr const char* kCameraIDKey = "failedAttemptCameraID";
constexpr const char* kClearClipboardKey = "clearClipboardOnLock";

std::string trimmed(const std::string& text) {
    auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
    auto b = std::find_if_not(text.begin(), text.end(), isSpace);
    auto e = std::find_if_not(text.rbegin(), text.rend(), isSpace).base();
    return b < e ? std::string(b, e) : std::string();
}

bool sameShortcut(const LockShortcut& a, const LockShortcut& b) {
    return a.keyCode == b.keyCode &&
           (a.modifiers & LockShortcut::kModifierMask) == (b.modifiers & LockShortcut::kModifierMask);
}

// What the store keeps of a list: later duplicates dropped, an empty list the
// default one.
std::vector<LockShortcut> normalised(const std::vector<LockShortcut>& list) {
    std::vector<LockShortcut> kept;
    for (const auto& s : list)
        if (std::none_of(kept.begin(), kept.end(), [&](const LockShortcut& k) { return sameShortcut(k, s); }))
            kept.push_back(s);
    if (kept.empty()) kept = LockShortcut::defaultList();
    return kept;
}

bool hasComplete(const std::vector<LockShortcut>& list) {
    return std::any_of(list.begin(), list.end(), [](const LockShortcut& s) { return s.isSet(); });
}

const char* cameraStatusWord(CameraAuthorization status) {
    switch (status) {
        case CameraAuthorization::notDetermined:
            return "not requested yet";
        case CameraAuthorization::restricted:
            return "restricted by system policy";
        case CameraAuthorization::denied:
            return "denied in System Settings";
        case CameraAuthorization::authorized:
            return "ready";
        case CameraAuthorization::unknown:
            break;
    }
    return "unknown status";
}

}  // namespace

std::optional<SettingsModel::Pane> SettingsModel::paneFromRaw(std::string_view raw) {
    for (const auto& p : kPanes)
        if (raw == p.raw) return p.pane;
    return std::nullopt;
}

std::string_view SettingsModel::rawValue(Pane pane) {
    return kPanes[static_cast<std::size_t>(pane)].raw;
}
std::string_view SettingsModel::title(Pane pane) {
    return kPanes[static_cast<std::size_t>(pane)].title;
}
std::string_view SettingsModel::symbol(Pane pane) {
    return kPanes[static_cast<std::size_t>(pane)].symbol;
}

SettingsModel::SettingsModel(AppSettings& settings, NotificationCenter& notifications, Callbacks callbacks,
                             Environment environment)
    : settings_(settings),
      notifications_(notifications),
      callbacks_(std::move(callbacks)),
      env_(std::move(environment)) {}

SettingsModel::~SettingsModel() {
    // A copy still under way would be thrown away with no model to store it:
    // it ends now, so that a quit does not wait for it.
    importStop_.request_stop();
    if (mediaPanel_) delete mediaPanel_.data();
    if (wallpaperPicker_) delete wallpaperPicker_.data();
}

void SettingsModel::announceChange() {
    emit aboutToChange();
    if (changePosted_) return;
    changePosted_ = true;
    QTimer::singleShot(0, this, [this] {
        changePosted_ = false;
        emit changed();
    });
}

void SettingsModel::beep() {
    if (env_.beep)
        env_.beep();
    else
        QApplication::beep();
}

void SettingsModel::setSelection(Pane pane) {
    if (pane == selection_) return;
    announceChange();
    selection_ = pane;
    emit selectionChanged(pane);
}

void SettingsModel::setMediaImportError(std::optional<std::string> text) {
    announceChange();
    mediaImportError_ = std::move(text);
}

// ---- Settings ---------------------------------------------------------------

bool SettingsModel::launchAtLogin() const {
    auto status = settings_.loginItemStatus();
    return status == LoginItem::Status::enabled || status == LoginItem::Status::requiresApproval;
}

void SettingsModel::setLaunchAtLogin(bool on) {
    announceChange();
    launchAtLoginError_.reset();
    try {
        settings_.setLaunchAtLoginEnabled(on);
    } catch (const std::exception& e) {
        launchAtLoginError_ = "Couldn't update Login Items";
        AppLog::write(std::string("launch at login update failed: ") + e.what());
    }
}

bool SettingsModel::automaticUpdates() const {
    // Updates come from the package manager: outside a bundle there is no
    // updater whose flag could be read, so it reads off.
    return false;
}

void SettingsModel::setAutomaticUpdates(bool) {
    announceChange();
    // Nothing to write: see automaticUpdates().
}

bool SettingsModel::showsAgentCountInMenuBar() const {
    return settings_.showsAgentCountInMenuBar();
}

void SettingsModel::setShowsAgentCountInMenuBar(bool on) {
    announceChange();
    settings_.defaults().setBool(AppSettings::showsAgentCountKey, on);
    notifications_.post(AppSettings::menuBarChangedNotification);
}

std::string SettingsModel::lockTitle() const {
    return settings_.defaults().string(AppSettings::titleKey).value_or("Tarnwick");
}

void SettingsModel::setLockTitle(const std::string& title) {
    announceChange();
    settings_.setLockTitle(trimmed(title));
}

BackgroundEffectKind SettingsModel::backgroundKind() const {
    return settings_.backgroundEffectKind();
}

void SettingsModel::setBackgroundKind(BackgroundEffectKind kind) {
    announceChange();
    settings_.setBackgroundEffectKind(kind);
    refreshPermissions();
}

double SettingsModel::blurLevel() const {
    return settings_.blurLevel();
}

void SettingsModel::setBlurLevel(double level) {
    announceChange();
    settings_.defaults().setNumber(AppSettings::blurKey, level <= 0 ? 0.0 : std::min(level, 1.0));
}

std::string SettingsModel::backgroundColorID() const {
    return settings_.defaults().string(AppSettings::backgroundColorKey).value_or("black");
}

void SettingsModel::setBackgroundColorID(const std::string& id) {
    announceChange();
    settings_.defaults().setString(AppSettings::backgroundColorKey, id);
}

bool SettingsModel::hasBackgroundMedia() const {
    return settings_.backgroundMediaURL().has_value();
}

InputAppearanceMode SettingsModel::inputAppearance() const {
    return settings_.inputAppearanceMode();
}

void SettingsModel::setInputAppearance(InputAppearanceMode mode) {
    announceChange();
    settings_.defaults().setString(AppSettings::inputAppearanceKey, tarnwick::rawValue(mode));
    refreshPermissions();
}

bool SettingsModel::liquidGlassInputs() const {
    return settings_.defaults().boolValue(AppSettings::liquidGlassInputsKey).value_or(false);
}

void SettingsModel::setLiquidGlassInputs(bool on) {
    announceChange();
    settings_.defaults().setBool(AppSettings::liquidGlassInputsKey, on);
}

std::string SettingsModel::unlockDisplayChoice() const {
    return settings_.unlockDisplayName().value_or("");
}

void SettingsModel::setUnlockDisplayChoice(const std::string& name) {
    announceChange();
    settings_.setUnlockDisplayName(name.empty() ? std::nullopt : std::optional(name));
}

std::vector<std::string> SettingsModel::displayChoices() const {
    auto choices = displayNames_;
    if (auto stored = settings_.unlockDisplayName();
        stored && std::find(choices.begin(), choices.end(), *stored) == choices.end())
        choices.push_back(*stored);
    return choices;
}

std::string SettingsModel::passcodeDescription() const {
    if (settings_.unlockStyle() == UnlockStyle::password) return "Password";
    auto digits = settings_.defaults().integer(AppSettings::pinLengthKey) == 6 ? 6 : 4;
    return std::to_string(digits) + "-digit PIN";
}

bool SettingsModel::useTouchID() const {
    return settings_.useTouchID() && touchIDAvailable_;
}

void SettingsModel::setUseTouchID(bool on) {
    announceChange();
    settings_.defaults().setBool(AppSettings::touchIDKey, on);
}

TouchIDTriggerKey SettingsModel::touchIDKey() const {
    return settings_.touchIDTriggerKey();
}

void SettingsModel::setTouchIDKey(TouchIDTriggerKey key) {
    announceChange();
    settings_.setTouchIDTriggerKey(key);
}

bool SettingsModel::touchIDPromptOnLock() const {
    return settings_.defaults().boolValue(AppSettings::touchIDPromptKey).value_or(false);
}

void SettingsModel::setTouchIDPromptOnLock(bool on) {
    announceChange();
    settings_.defaults().setBool(AppSettings::touchIDPromptKey, on);
}

bool SettingsModel::capturePhotoOnFailure() const {
    return settings_.defaults().boolValue(AppSettings::captureKey).value_or(false);
}

void SettingsModel::setCapturePhotoOnFailure(bool on) {
    announceChange();
    settings_.defaults().setBool(AppSettings::captureKey, on);
    refreshPermissions();
}

std::string SettingsModel::failedAttemptCameraChoice() const {
    return settings_.defaults().string(kCameraIDKey).value_or("");
}

void SettingsModel::setFailedAttemptCameraChoice(const std::string& id) {
    announceChange();
    if (id.empty())
        settings_.defaults().remove(kCameraIDKey);
    else
        settings_.defaults().setString(kCameraIDKey, id);
}

std::vector<SettingsModel::Camera> SettingsModel::failedAttemptCameraChoices() const {
    auto choices = cameras_;
    if (auto stored = settings_.defaults().string(kCameraIDKey);
        stored && std::none_of(choices.begin(), choices.end(), [&](const Camera& c) { return c.id == *stored; }))
        choices.push_back({*stored, "Disconnected camera"});
    return choices;
}

std::int64_t SettingsModel::maxFailedAttemptPhotos() const {
    return settings_.maxFailedAttemptPhotos();
}

void SettingsModel::setMaxFailedAttemptPhotos(std::int64_t count) {
    announceChange();
    settings_.defaults().setInteger(AppSettings::maxPhotosKey, std::clamp<std::int64_t>(count, 1, 100));
}

bool SettingsModel::clearClipboardOnLock() const {
    return settings_.defaults().boolValue(kClearClipboardKey).value_or(false);
}

void SettingsModel::setClearClipboardOnLock(bool on) {
    announceChange();
    settings_.defaults().setBool(kClearClipboardKey, on);
}

std::string SettingsModel::version() const {
    auto v = QCoreApplication::applicationVersion().toStdString();
    return v.empty() ? "0.1.0" : v;
}

std::optional<std::string> SettingsModel::build() const {
    return std::nullopt;
}

// ---- Refresh ----------------------------------------------------------------

void SettingsModel::refresh() {
    announceChange();
    touchIDAvailable_ = env_.touchIDAvailable && env_.touchIDAvailable();
    recentPhotos_ = env_.recentPhotos ? env_.recentPhotos(3) : std::vector<std::filesystem::path>{};
    displayNames_ = env_.displayNames ? env_.displayNames() : std::vector<std::string>{};
    cameras_ = env_.cameras ? env_.cameras() : std::vector<Camera>{};
    refreshPermissions();
    if (env_.refreshCameras) {
        QPointer<SettingsModel> self(this);
        env_.refreshCameras([self] {
            if (!self) return;
            auto cameras = self->env_.cameras ? self->env_.cameras() : std::vector<Camera>{};
            if (cameras != self->cameras_) {
                self->announceChange();
                self->cameras_ = std::move(cameras);
            }
            self->refreshPermissions();
        });
    }
}

void SettingsModel::refreshPermissions() {
    const bool photosOn = capturePhotoOnFailure();
    const auto status = env_.cameraAuthorization ? env_.cameraAuthorization() : CameraAuthorization::unknown;
    std::vector<PermissionStatus> rows;
    rows.push_back({"Accessibility", PermissionKind::accessibility,
                    env_.inputProtectionPossible && env_.inputProtectionPossible(), true,
                    "Blocks keyboard shortcuts and app switching while locked."});
    if (photosOn)
        rows.push_back({"Camera", PermissionKind::camera, status == CameraAuthorization::authorized, true,
                        std::string("Used by failed-attempt photos; ") + cameraStatusWord(status) + "."});
    else
        rows.push_back({"Camera", PermissionKind::camera, true, false, "Only needed for failed-attempt photos."});
    if (rows == permissions_) return;
    announceChange();
    permissions_ = std::move(rows);
}

// ---- Shortcuts --------------------------------------------------------------

bool SettingsModel::storeShortcuts(const std::vector<LockShortcut>& list) {
    const bool stored = settings_.setLockShortcuts(list);
    notifications_.post(AppSettings::shortcutChangedNotification);
    if (!stored) AppLog::write("lock shortcuts could not be stored; the previous ones stay");
    return stored;
}

bool SettingsModel::setShortcut(const LockShortcut& shortcut, int index) {
    auto list = settings_.lockShortcuts();
    if (index < 0 || static_cast<std::size_t>(index) >= list.size()) return false;
    announceChange();
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i != static_cast<std::size_t>(index) && sameShortcut(list[i], shortcut)) {
            beep();
            return false;
        }
    }
    list[static_cast<std::size_t>(index)] = shortcut;
    if (!hasComplete(normalised(list))) {
        beep();
        return false;
    }
    return storeShortcuts(list);
}

void SettingsModel::removeShortcut(int index) {
    auto list = settings_.lockShortcuts();
    if (index < 0 || static_cast<std::size_t>(index) >= list.size()) return;
    announceChange();
    list.erase(list.begin() + index);
    // Removing the only real shortcut next to an unrecorded placeholder would
    // leave nothing that locks.
    if (!hasComplete(normalised(list))) {
        beep();
        return;
    }
    storeShortcuts(list);
}

void SettingsModel::addShortcut() {
    auto list = settings_.lockShortcuts();
    if (std::any_of(list.begin(), list.end(), [](const LockShortcut& s) { return !s.isSet(); })) return;
    announceChange();
    list.push_back(LockShortcut{-1, 0, ""});
    storeShortcuts(list);
}

// ---- Background media -------------------------------------------------------

void SettingsModel::openBackgroundMediaPanel(const std::optional<std::filesystem::path>& startingAt,
                                             bool showsHiddenFiles) {
    if (!hostWindow) return;
    if (mediaPanel_) mediaPanel_->deleteLater();
    auto* panel = new QFileDialog(hostWindow.data());
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setFileMode(QFileDialog::ExistingFile);
    panel->setAcceptMode(QFileDialog::AcceptOpen);
    panel->setMimeTypeFilters({"image/*", "video/*"});
    QStringList filters{
        "Images and videos (*.png *.jpg *.jpeg *.gif *.bmp *.webp *.heic *.tif *.tiff *.svg "
        "*.mp4 *.mov *.m4v *.webm *.mkv *.avi *.madesktop)",
        "All files (*)"};
    panel->setNameFilters(filters);
    if (startingAt) panel->setDirectory(QString::fromStdString(startingAt->string()));
    if (showsHiddenFiles) panel->setFilter(panel->filter() | QDir::Hidden);
    panel->setWindowModality(Qt::WindowModal);
    QPointer<SettingsModel> self(this);
    connect(panel, &QFileDialog::fileSelected, this, [self](const QString& file) {
        if (self && !file.isEmpty()) self->importBackgroundMedia(file.toStdString());
    });
    mediaPanel_ = panel;
    panel->open();
}

void SettingsModel::chooseAppleWallpaper() {
    auto assets = env_.wallpaperAssets ? env_.wallpaperAssets() : std::vector<SystemWallpaperAsset>{};
    if (assets.empty()) {
        openBackgroundMediaPanel(SystemWallpaperLibrary::systemRoots().desktopPictures, true);
        return;
    }
    if (!hostWindow) return;
    if (wallpaperPicker_) wallpaperPicker_->deleteLater();
    QPointer<SettingsModel> self(this);
    auto* picker = new WallpaperPicker(
        std::move(assets),
        [self](const SystemWallpaperAsset& asset) {
            if (self) self->importBackgroundMedia(asset.sourceURL);
        },
        hostWindow.data());
    picker->setWindowModality(Qt::WindowModal);
    connect(picker, &QDialog::finished, this, [self, picker = QPointer<WallpaperPicker>(picker)] {
        if (picker) picker->deleteLater();
        if (self && self->wallpaperPicker_ == picker) self->wallpaperPicker_ = nullptr;
    });
    wallpaperPicker_ = picker;
    picker->open();
}

void SettingsModel::importBackgroundMedia(const std::filesystem::path& url) {
    ++importsRunning_;
    QPointer<SettingsModel> self(this);
    // The copy (up to 512 MiB) and the brightness measurement run on a
    // worker; the result is stored on the GUI thread.
    QThreadPool::globalInstance()->start(
        [self, url, prepare = settings_.backgroundMediaPreparer(importStop_.get_token())] {
            std::optional<AppSettings::PreparedBackgroundMedia> prepared;
            std::string failure;
            try {
                prepared = prepare(url);
            } catch (const std::exception& e) {
                failure = e.what();
            }
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, url, prepared, failure] {
                    if (!self) {
                        // Nobody will store it: the copy goes.
                        if (prepared) SupportFolder::removeOwnedFile(prepared->copy);
                        return;
                    }
                    self->finishImport(url, prepared, failure);
                },
                Qt::QueuedConnection);
        });
}

void SettingsModel::finishImport(const std::filesystem::path& url,
                                 const std::optional<AppSettings::PreparedBackgroundMedia>& prepared,
                                 const std::string& failure) {
    --importsRunning_;
    announceChange();
    if (prepared) {
        settings_.adoptBackgroundMedia(*prepared);
        settings_.defaults().setString(AppSettings::backgroundEffectKey, "media");
        mediaImportError_.reset();
    } else {
        mediaImportError_ = "Couldn't load " + url.filename().string() + ".";
        AppLog::write("background media import failed: " + failure);
    }
    refreshPermissions();
}

void SettingsModel::clearBackgroundMedia() {
    announceChange();
    settings_.clearBackgroundMedia();
    mediaImportError_.reset();
}

// ---- Permissions ------------------------------------------------------------

void SettingsModel::grant(PermissionKind kind) {
    // Nothing here can be granted from inside the program: input protection
    // needs an X11 session and a camera needs access to its device node. The
    // rows show what holds now.
    (void)kind;
    refresh();
}

// ---- Reset and delete -------------------------------------------------------

std::unique_ptr<QMessageBox> SettingsModel::makeResetAlert(QWidget* parent) {
    auto alert = std::make_unique<QMessageBox>(parent);
    alert->setIcon(QMessageBox::Warning);
    alert->setText("Reset all settings?");
    alert->setInformativeText(
        "Lock screen appearance, shortcuts and Touch ID options go back to their defaults. Your passcode is kept.");
    auto* reset = alert->addButton("Reset", QMessageBox::AcceptRole);
    reset->setObjectName(kActingButton);
    alert->addButton("Cancel", QMessageBox::RejectRole);
    alert->setDefaultButton(reset);
    return alert;
}

std::unique_ptr<QMessageBox> SettingsModel::makeDeleteAlert(QWidget* parent) {
    auto alert = std::make_unique<QMessageBox>(parent);
    alert->setIcon(QMessageBox::Critical);
    alert->setText("Delete Tarnwick?");
    alert->setInformativeText(
        "This erases your passcode, settings and stored photos. Tarnwick will quit. Its Accessibility and Camera "
        "access stay until you turn them off in System Settings \u203A Privacy & Security.\n\nThis can\u2019t be "
        "undone.");
    // "&&": a single "&" would make the Q a mnemonic and show "Delete _Quit".
    auto* del = alert->addButton("Delete && Quit", QMessageBox::DestructiveRole);
    del->setObjectName(kActingButton);
    auto* cancel = alert->addButton("Cancel", QMessageBox::RejectRole);
    // Return cancels.
    alert->setDefaultButton(cancel);
    alert->setEscapeButton(cancel);
    return alert;
}

bool SettingsModel::runAlert(QMessageBox& alert) {
    if (env_.runAlert) return env_.runAlert(alert);
    alert.exec();
    return alert.clickedButton() && alert.clickedButton()->objectName() == kActingButton;
}

void SettingsModel::resetAllSettings() {
    auto alert = makeResetAlert(hostWindow.data());
    if (!runAlert(*alert)) return;
    performReset();
}

void SettingsModel::performReset() {
    announceChange();
    auto& d = settings_.defaults();
    settings_.setLockTitle("Tarnwick");
    d.setString(AppSettings::backgroundEffectKey, "blur");
    d.setNumber(AppSettings::blurKey, 0.56);
    d.setString(AppSettings::backgroundColorKey, "black");
    settings_.clearBackgroundMedia();
    d.setString(AppSettings::inputAppearanceKey, "auto");
    d.setBool(AppSettings::liquidGlassInputsKey, false);
    d.remove(AppSettings::unlockDisplayKey);
    storeShortcuts(LockShortcut::defaultList());
    d.setBool(AppSettings::touchIDKey, env_.touchIDAvailable && env_.touchIDAvailable());
    d.setBool(AppSettings::touchIDPromptKey, false);
    d.setBool(AppSettings::captureKey, false);
    d.setInteger(AppSettings::maxPhotosKey, 20);
    d.remove(kCameraIDKey);
    d.setString(AppSettings::touchIDKeyKey, "returnKey");
    mediaImportError_.reset();
    refresh();
}

void SettingsModel::deleteApp() {
    auto alert = makeDeleteAlert(hostWindow.data());
    if (!runAlert(*alert)) return;
    if (hostWindow) hostWindow->close();
    if (callbacks_.onDeleteApp) callbacks_.onDeleteApp();
}

// ---- Files ------------------------------------------------------------------

void SettingsModel::revealApp() {
    if (env_.executable.empty()) return;
    if (env_.revealPath && env_.revealPath(env_.executable)) return;
    if (env_.openPath) env_.openPath(env_.executable.parent_path());
}

void SettingsModel::openFailedAttemptsFolder() {
    if (!env_.photoFolder) return;
    try {
        auto folder = env_.photoFolder();
        if (env_.openPath) env_.openPath(folder);
    } catch (const std::exception& e) {
        AppLog::write(std::string("failed attempts folder open failed: ") + e.what());
    }
}

void SettingsModel::openPhoto(const std::filesystem::path& photo) {
    if (env_.openPath) env_.openPath(photo);
}

}  // namespace tarnwick
