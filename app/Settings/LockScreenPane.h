#pragma once
// The Lock Screen page: how the machine is unlocked (passcode kind,
// fingerprint and its key), the title above the passcode, the background
// (transparent, blur, colour, an image or video of the user's), the inputs'
// look, the display that shows the passcode, failed-attempt photos and the
// clipboard option. Every control writes through the model at once; the page
// re-reads the model whenever it announces a change. GUI thread only.

#include <QAbstractButton>
#include <QWidget>
#include <filesystem>
#include <string>
#include <vector>

#include "Settings/SettingsModel.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class QSpinBox;
class QToolButton;

namespace tarnwick {

class SettingsForm;
class SettingsSection;

// One colour swatch: a 22-point circle, ringed in the accent colour with a
// check mark when selected.
class ColorSwatch : public QAbstractButton {
public:
    ColorSwatch(const LockBackgroundSwatch& swatch, QWidget* parent = nullptr);
    const std::string& swatchID() const { return id_; }
    void setSelected(bool selected);
    bool isSelected() const { return selected_; }
    QSize sizeHint() const override { return {22, 22}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string id_;
    std::string title_;
    QColor color_;
    bool selected_ = false;
};

// A failed-attempt photo, 112 x 84, filled and cropped, corners rounded. The
// picture is decoded on a worker, at that size, and kept by path and
// modification time, so redrawing the page decodes no file again; until it
// is there, and for a file that is not a readable picture (or a large or
// irregular one), a dark placeholder shows.
class PhotoThumbnail : public QWidget {
public:
    static constexpr QSize kSize{112, 84};
    static constexpr std::uintmax_t kMaxFileBytes = std::uintmax_t{40} * 1024 * 1024;

    explicit PhotoThumbnail(std::filesystem::path url, QWidget* parent = nullptr);
    QSize sizeHint() const override { return kSize; }
    bool hasImage() const { return !image_.isNull(); }
    // The decode has not come back yet.
    bool loading() const { return loading_; }

    // The cached decode: decoded again only when the file's modification
    // time changed. Any thread. Counts decodes for tests.
    static QImage image(const std::filesystem::path& url, qreal dpr = 1.0);
    static int decodeCount();
    static void clearCache();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage image_;
    bool loading_ = true;
};

class LockScreenPane : public QWidget {
public:
    explicit LockScreenPane(SettingsModel& model, QWidget* parent = nullptr);

    static std::string blurPercentText(double level);
    static std::string lookFooter(BackgroundEffectKind kind);
    // The privacy footer for the photo folder, or for its fixed name when the
    // folder cannot be had.
    static std::string privacyFooter(const std::optional<std::filesystem::path>& folder);
    static std::string unlockFooter(bool touchIDAvailable);

    void reload();

    // For tests.
    QCheckBox* touchIDToggle() const { return touchID_; }
    QComboBox* touchIDKeyPicker() const { return touchIDKey_; }
    QCheckBox* touchIDPromptToggle() const { return touchIDPrompt_; }
    QLineEdit* titleField() const { return title_; }
    QComboBox* stylePicker() const { return style_; }
    QSlider* blurSlider() const { return blur_; }
    QLabel* blurPercent() const { return blurPercent_; }
    const std::vector<ColorSwatch*>& swatches() const { return swatches_; }
    QLabel* mediaName() const { return mediaName_; }
    QPushButton* clearMediaButton() const { return clearMedia_; }
    QWidget* mediaErrorRow() const { return mediaErrorRow_; }
    QWidget* blurRow() const { return blurRow_; }
    QWidget* colorRow() const { return colorRow_; }
    QWidget* mediaRow() const { return mediaRow_; }
    SettingsSection* lookSection() const { return look_; }
    QComboBox* displayPicker() const { return display_; }
    QSpinBox* photoLimit() const { return photoLimit_; }
    QComboBox* cameraPicker() const { return camera_; }
    QWidget* photosBlock() const { return photos_; }
    std::vector<PhotoThumbnail*> thumbnails() const;
    QCheckBox* captureToggle() const { return capture_; }
    QCheckBox* clipboardToggle() const { return clipboard_; }
    SettingsSection* unlockSection() const { return unlock_; }
    SettingsSection* privacySection() const { return privacy_; }
    SettingsForm* form() const { return form_; }

private:
    void reloadPhotos();

    SettingsModel& model_;
    SettingsForm* form_;
    SettingsSection* unlock_;
    SettingsSection* look_;
    SettingsSection* privacy_;
    QLabel* passcode_;
    QCheckBox* touchID_;
    QComboBox* touchIDKey_;
    QCheckBox* touchIDPrompt_;
    QLineEdit* title_;
    QComboBox* style_;
    QWidget* blurRow_;
    QSlider* blur_;
    QLabel* blurPercent_;
    QWidget* colorRow_;
    std::vector<ColorSwatch*> swatches_;
    QWidget* mediaRow_;
    QLabel* mediaName_;
    QPushButton* clearMedia_;
    QWidget* mediaErrorRow_;
    QLabel* mediaError_;
    QComboBox* appearance_;
    QCheckBox* liquidGlass_;
    QComboBox* display_;
    QCheckBox* capture_;
    QWidget* photoLimitRow_;
    QSpinBox* photoLimit_;
    QComboBox* camera_;
    QWidget* photos_;
    std::vector<std::filesystem::path> shownPhotos_;
    bool photosShown_ = false;
    QCheckBox* clipboard_;
};

}  // namespace tarnwick
