#pragma once
// Everything shown on one display while locked: its window, clock, the central
// column (badge, title, input, extra button) and the status pill. Only the
// active panel shows the column and the pill; what was typed lives on exactly one panel.

#include <QPointer>
#include <array>
#include <memory>
#include <optional>

#include "Lock/LockBackground.h"
#include "Lock/LockPanelLayout.h"
#include "Lock/LockStatusView.h"
#include "Lock/LockWindow.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QScreen;

namespace tarnwick {

class LockBadge;
class PINInputView;

struct LockPanelContent {
    LockPanelLayout layout;
    LockForegroundAppearance appearance = LockForegroundAppearance::light;
    bool glass = false;
    bool touchIDAvailable = false;
    std::function<void()> onSubmitPassword;
    std::function<void()> onSubmitRecovery;
    std::function<void()> onToggleRecovery;
    std::function<void()> onTouchID;
    std::function<void(const std::string&)> onPinComplete;
    // Adds the background under the panel; where the foreground follows it,
    // the background tells which one reads over what it shows.
    std::function<void(QWidget* content, QScreen* screen, LockBackground::ForegroundListener foreground)>
        installBackground;
    // The foreground is the automatic one: it follows what the background tells.
    bool followsBackground = false;
};

class LockScreenPanel {
public:
    LockScreenPanel(QScreen* screen, std::optional<DisplayId> displayId, const LockPanelContent& content);

    LockWindow* window() const { return window_.get(); }
    std::optional<DisplayId> displayId() const { return displayId_; }
    const QString& displayName() const { return displayName_; }
    LockStatusView* status() const { return status_; }
    QLineEdit* passwordField() const { return passwordField_; }
    PINInputView* pinInput() const { return pinInput_; }
    QLineEdit* recoveryField() const { return recoveryField_; }
    QWidget* recoveryContainer() const { return recoveryContainer_; }
    QWidget* stack() const { return stack_; }
    QLabel* timeLabel() const { return time_; }
    QLabel* dateLabel() const { return date_; }
    bool isActive() const { return active_; }
    bool showsRecovery() const;
    // The foreground of the central column's input and extra button.
    LockForegroundAppearance appearance() const { return appearance_; }
    // The lines of text, all drawn in one foreground over one shade: the
    // faintest under which every line that shows, and the badge's padlock
    // where it shows, reads over what stands behind its own words. The
    // padlock is drawn in the lines' foreground.
    enum class Line { time, date, title, subtitle };
    LockLineLook look(Line line) const { return lines_[std::size_t(line)].look; }
    QLabel* titleLabel() const { return title_; }
    QLabel* subtitleLabel() const { return subtitle_; }
    LockBadge* badge() const { return badge_; }

    // Draws the lines of text (and the column) in the foreground that reads
    // over what stands behind their words, as `judge` tells, from now on.
    void followBackground(const LockBackground::ForegroundJudge& judge);

    void setActive(bool active);
    void setInputsEnabled(bool enabled);
    void adoptInput(const LockScreenPanel& other);
    void clearInput();
    void updateClock();

private:
    void applyAppearance();
    // Asks the background's judge for each line's look and the column's
    // foreground: true when one changed.
    bool judgeBlocks();
    // Where a line's words stand in the window, with a margin; where the
    // column stands, from the badge to the input's hint.
    QRect lineArea(const QLabel* label) const;
    QRect padlockArea() const;
    QRect columnArea() const;

    struct LineOfText {
        QLabel* label = nullptr;
        LockTextRole role = LockTextRole::primary;
        LockLineLook look;
    };

    std::unique_ptr<LockWindow> window_;
    std::optional<DisplayId> displayId_;
    QString displayName_;
    QLabel* time_ = nullptr;
    QLabel* date_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* subtitle_ = nullptr;
    LockBadge* badge_ = nullptr;
    QPushButton* extraButton_ = nullptr;  // "Forgot PIN?" or "Use Touch ID", where shown
    QWidget* stack_ = nullptr;
    LockStatusView* status_ = nullptr;
    QLineEdit* passwordField_ = nullptr;
    PINInputView* pinInput_ = nullptr;
    QLineEdit* recoveryField_ = nullptr;
    QWidget* recoveryContainer_ = nullptr;
    bool glass_ = false;
    LockForegroundAppearance appearance_ = LockForegroundAppearance::light;
    std::array<LineOfText, 4> lines_;  // by `Line`
    QWidget* shade_ = nullptr;         // behind the lines, under the blocks that hold them
    LockBackground::ForegroundJudge judge_;
    bool active_ = false;
};

}  // namespace tarnwick
