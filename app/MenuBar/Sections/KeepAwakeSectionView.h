#pragma once
// The panel's keep-awake section ("Awake" tab): duration chips, the agents
// chip, a status line that ticks every second while shown, sleep when the
// agents finish, and the lid-closed row with the controller's notice. It
// keeps no keep-awake state: every refresh reads the controller and the
// sleep helper's client afresh, and every control calls the controller.
// The "Until…" chip opens a small time picker below it.
//
// GUI thread only. The controller and the client must outlive the view.

#include <QTimer>
#include <QWidget>
#include <array>
#include <functional>
#include <string>

#include "MenuBar/PanelControls.h"
#include "MenuBar/Sections/KeepAwakePresenter.h"

class QTimeEdit;

namespace tarnwick {

class ActionRow;
class DurationChip;
class KeepAwakeController;
class SectionSymbol;
class SleepHelperClient;
class ToggleRow;
class AgentsChip;
class UntilPicker;

class KeepAwakeSectionView : public QWidget {
    Q_OBJECT
public:
    struct Options {
        std::function<Date()> now = [] { return std::chrono::system_clock::now(); };
        // A short local time of day; the locale's short format by default.
        std::function<std::string(Date)> timeOfDay;
    };

    KeepAwakeSectionView(KeepAwakeController& keepAwake, SleepHelperClient& helper, QWidget* parent = nullptr);
    KeepAwakeSectionView(KeepAwakeController& keepAwake, SleepHelperClient& helper, Options options,
                         QWidget* parent = nullptr);
    ~KeepAwakeSectionView() override;

    // Reads the controller and the client again and shows what they say.
    void refresh();
    KeepAwakeSnapshot snapshot() const;

    // For tests: the parts as they stand.
    PanelSectionHeader* header() const { return header_; }
    DurationChip* chip(int index) const { return chips_[index]; }
    AgentsChip* agentsChip() const { return agentsChip_; }
    SectionSymbol* statusSymbol() const { return statusSymbol_; }
    PanelText* statusText() const { return statusText_; }
    PanelButton* keepAwakeButton() const { return keepAwakeButton_; }
    ToggleRow* sleepWhenDoneRow() const { return sleepWhenDoneRow_; }
    ToggleRow* lidToggleRow() const { return lidToggle_; }
    ActionRow* lidActionRow() const { return lidAction_; }
    PanelText* notice() const { return noticeText_; }
    QWidget* noticeLine() const { return noticeLine_; }
    UntilPicker* untilPicker() const { return picker_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void tapChip(const ChipModel& chip);
    void openPicker();
    void refreshStatus(const KeepAwakeSnapshot& s);

    KeepAwakeController& keepAwake_;
    SleepHelperClient& helper_;
    Options options_;
    PanelSectionHeader* header_ = nullptr;
    std::array<DurationChip*, 8> chips_{};
    AgentsChip* agentsChip_ = nullptr;
    SectionSymbol* statusSymbol_ = nullptr;
    PanelText* statusText_ = nullptr;
    PanelButton* keepAwakeButton_ = nullptr;
    ToggleRow* sleepWhenDoneRow_ = nullptr;
    ToggleRow* lidToggle_ = nullptr;
    ActionRow* lidAction_ = nullptr;
    QWidget* noticeLine_ = nullptr;
    PanelText* noticeText_ = nullptr;
    UntilPicker* picker_ = nullptr;
    QTimer tick_;
    int keepAwakeToken_ = 0;
};

// The agents chip: a full-width button with a symbol, "Until agents finish"
// and, while on or while agents run, how many run.
class AgentsChip : public PressableButton {
    Q_OBJECT
public:
    explicit AgentsChip(QWidget* parent = nullptr);
    void setModel(const AgentsChipModel& model);
    const AgentsChipModel& model() const { return model_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintContent(QPainter& painter, const PanelColors& colors) override;
    qreal hitCornerRadius() const override { return 8; }

private:
    AgentsChipModel model_;
};

// The "Until…" picker: a time of day, the caption saying when that is, and
// Cancel and Start (Return starts). It closes on a click elsewhere, which
// changes nothing. Where no compositor runs it is cut to its rounded outline
// and drawn opaque, as the panel is.
class UntilPicker : public QWidget {
    Q_OBJECT
public:
    UntilPicker(std::function<Date()> now, QWidget* parent);
    // Opens below `anchor` showing the time of day of `time`.
    void open(QWidget* anchor, Date time);
    std::pair<int, int> picked() const;
    void setPicked(int hour, int minute);
    QString caption() const;
    PanelButton* startButton() const { return start_; }
    PanelButton* cancelButton() const { return cancel_; }
    QTimeEdit* timeEdit() const { return time_; }
    bool composited() const { return composited_; }

    std::function<void(int hour, int minute)> onStart;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void updateCaption();
    void updateShape();
    bool composited_ = true;
    std::function<Date()> now_;
    QTimeEdit* time_ = nullptr;
    PanelText* caption_ = nullptr;
    PanelButton* cancel_ = nullptr;
    PanelButton* start_ = nullptr;
};

}  // namespace tarnwick
