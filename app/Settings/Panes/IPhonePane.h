#pragma once
// The iPhone settings page: pairing and unpairing, phone unlock, the
// walk-away lock with its lock-spot sheet, the phone's controls, and
// forgetting all devices. Every setting is the companion provider's: the
// page reads it from there and writes it back at once; it keeps only whether
// the lock-spot sheet is open.
//
// GUI thread only. The provider (and the launcher and runner, when given)
// must outlive the page.

#include <QPointer>
#include <QTimer>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Iso8601.h"
#include "Settings/Panes/IPhonePanePresenter.h"
#include "Settings/Panes/PaneSupport.h"
#include "Settings/Panes/WalkAwayCalibrationSheet.h"

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QButtonGroup;
class QPushButton;

namespace tarnwick {

class AppLauncher;
class CompanionStatusProviding;
class PhoneControlsSettings;
class ShortcutsRunner;

class IPhonePane : public SettingsForm {
public:
    struct Sources {
        CompanionStatusProviding& companion;
        // Opens the pairing window (the settings model's action).
        std::function<void()> onPairIPhone;
        // Both or neither: the phone-controls block.
        AppLauncher* launcher = nullptr;
        ShortcutsRunner* shortcuts = nullptr;
        std::function<Date()> clock = [] { return std::chrono::system_clock::now(); };
    };

    explicit IPhonePane(Sources sources, QWidget* parent = nullptr);
    ~IPhonePane() override;

    // Asks before forgetting the phone; true for the first (destructive)
    // button. By default an application-modal warning box; tests replace it.
    std::function<bool(const IPhonePanePresenter::Confirmation&)> confirm;

    IPhonePanePresenter::View view() const;
    bool isCalibrating() const { return !sheet_.isNull(); }
    WalkAwayCalibrationSheet* sheet() const { return sheet_; }
    // What the unpair buttons run: the confirmation, then unpair on yes.
    void confirmUnpair(const std::optional<std::string>& name);

    // For tests and pictures.
    SettingsRowLabel* pairingLabel() const { return pairingLabel_; }
    QPushButton* pairingButton() const { return pairingButton_; }
    QCheckBox* unlockToggle() const { return unlock_; }
    QCheckBox* walkAwayToggle() const { return walkAway_; }
    QWidget* nowRow() const { return nowRow_; }
    QLabel* nowText() const { return nowText_; }
    std::vector<QAbstractButton*> distanceSegments() const;
    QPushButton* lockSpotButton() const { return lockSpot_; }
    QComboBox* delayPicker() const { return delay_; }
    QCheckBox* holdToggle() const { return hold_; }
    QLabel* walkAwayFooter() const;
    QPushButton* forgetButton() const { return forget_; }
    PhoneControlsSettings* phoneControls() const { return controls_; }

private:
    void update();
    void openSheet();

    Sources sources_;
    int token_ = 0;
    SettingsRowLabel* pairingLabel_ = nullptr;
    QPushButton* pairingButton_ = nullptr;
    QCheckBox* unlock_ = nullptr;
    SettingsSection* walkAwaySection_ = nullptr;
    QCheckBox* walkAway_ = nullptr;
    QWidget* nowRow_ = nullptr;
    QLabel* nowText_ = nullptr;
    QWidget* segments_ = nullptr;
    QButtonGroup* segmentGroup_ = nullptr;
    std::vector<WalkAwayDistance> segmentDistances_;
    QPushButton* lockSpot_ = nullptr;
    QComboBox* delay_ = nullptr;
    QCheckBox* hold_ = nullptr;
    QPushButton* forget_ = nullptr;
    PhoneControlsSettings* controls_ = nullptr;
    QPointer<WalkAwayCalibrationSheet> sheet_;
    // The "Now" line's countdown.
    QTimer ticker_;
};

}  // namespace tarnwick
