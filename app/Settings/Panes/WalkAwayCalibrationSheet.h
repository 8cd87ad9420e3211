#pragma once
// The lock-spot sheet: records the phone's signal where the user stands, as
// the walk-away lock's Custom distance. It holds no state: it starts and
// abandons the recording through the companion provider and draws the
// provider's phase, with a live countdown while walking and recording.
//
// Window-modal over the settings window. "Cancel" and "Done" cancel the
// recording, then close the sheet; whoever opened it also cancels on every
// other way of closing it. GUI thread only; the provider must outlive it.

#include <QDialog>
#include <QTimer>
#include <functional>

#include "Iso8601.h"
#include "Settings/Panes/IPhonePanePresenter.h"

class QLabel;
class QPushButton;

namespace tarnwick {

class CompanionStatusProviding;

class WalkAwayCalibrationSheet : public QDialog {
public:
    WalkAwayCalibrationSheet(CompanionStatusProviding& companion, std::function<Date()> clock,
                             QWidget* parent = nullptr);
    ~WalkAwayCalibrationSheet() override;

    IPhonePanePresenter::Sheet::Content content() const;

    // For tests and pictures.
    QLabel* label() const { return label_; }
    QLabel* secondary() const { return secondary_; }
    QPushButton* actionButton() const { return action_; }
    QPushButton* bottomButton() const { return bottom_; }
    bool isTicking() const { return ticker_.isActive(); }
    void tick() { update(); }

private:
    void update();

    CompanionStatusProviding& companion_;
    std::function<Date()> clock_;
    int token_ = 0;
    QLabel* icon_ = nullptr;
    QLabel* label_ = nullptr;
    QLabel* secondary_ = nullptr;
    QPushButton* action_ = nullptr;
    QPushButton* bottom_ = nullptr;
    QTimer ticker_;
};

}  // namespace tarnwick
