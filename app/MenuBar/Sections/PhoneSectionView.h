#pragma once
// The panel's "iPhone" tab.
//
// PhoneSectionView: without a paired phone an invitation to pair; with one,
// the phone's name and how near it is, and the walk-away lock's switch with
// a line saying what it is doing now. Its countdowns tick every second while
// shown.
//
// PhoneExtrasSectionView: once a phone is paired, the Face ID unlock switch
// and the way to the iPhone settings; nothing at all (no space) otherwise.
//
// Both observe the companion provider and write settings only through it.
// GUI thread only; the provider must outlive the views.

#include <QTimer>
#include <QWidget>
#include <functional>

#include "MenuBar/PanelControls.h"
#include "MenuBar/Sections/PhonePresenter.h"

class QPushButton;
class QVBoxLayout;

namespace tarnwick {

class CompanionStatusProviding;
class SectionSymbol;

class PhoneSectionView : public QWidget {
    Q_OBJECT
public:
    using Clock = std::function<Date()>;
    PhoneSectionView(
        CompanionStatusProviding& companion, std::function<void()> openPairing, QWidget* parent = nullptr,
        Clock now = [] { return std::chrono::system_clock::now(); });
    ~PhoneSectionView() override;

    void refresh();

    // For tests.
    QWidget* emptyRow() const { return empty_; }
    QPushButton* pairButton() const { return pair_; }
    PanelText* emptyTitle() const { return emptyTitle_; }
    PanelText* emptyMessage() const { return emptyMessage_; }
    QWidget* phoneRow() const { return phoneRow_; }
    PanelText* phoneName() const { return name_; }
    SectionSymbol* proximitySymbol() const { return proximitySymbol_; }
    PanelText* proximityText() const { return proximityText_; }
    QWidget* walkAwayRow() const { return walkAwayRow_; }
    QWidget* noticeRow() const { return noticeRow_; }
    PanelText* noticeTitle() const { return noticeTitle_; }
    PanelText* noticeMessage() const { return noticeMessage_; }
    SectionSymbol* statusSymbol() const { return statusSymbol_; }
    PanelText* statusText() const { return statusText_; }
    PanelSwitch* walkAwaySwitch() const { return walkAwaySwitch_; }
    bool ticking() const { return tick_.isActive(); }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    CompanionStatusProviding& companion_;
    Clock now_;
    int token_ = 0;
    QWidget* empty_ = nullptr;
    QPushButton* pair_ = nullptr;
    PanelText* emptyTitle_ = nullptr;
    PanelText* emptyMessage_ = nullptr;
    QWidget* phoneRow_ = nullptr;
    PanelText* name_ = nullptr;
    SectionSymbol* proximitySymbol_ = nullptr;
    PanelText* proximityText_ = nullptr;
    QWidget* walkAwayRow_ = nullptr;
    SectionSymbol* statusSymbol_ = nullptr;
    PanelText* statusText_ = nullptr;
    PanelSwitch* walkAwaySwitch_ = nullptr;
    QWidget* noticeRow_ = nullptr;
    PanelText* noticeTitle_ = nullptr;
    PanelText* noticeMessage_ = nullptr;
    QTimer tick_;
};

class PhoneExtrasSectionView : public QWidget {
    Q_OBJECT
public:
    PhoneExtrasSectionView(CompanionStatusProviding& companion, std::function<void()> openPhoneSettings,
                           QWidget* parent = nullptr);
    ~PhoneExtrasSectionView() override;

    void refresh();
    // The two rows; hidden, with no insets around them, while no phone is paired.
    QWidget* rows() const { return rows_; }
    bool showsRows() const { return !rows_->isHidden(); }
    PanelSwitch* faceIDSwitch() const { return faceID_; }
    PanelButton* settingsButton() const { return open_; }

private:
    CompanionStatusProviding& companion_;
    int token_ = 0;
    QVBoxLayout* outer_ = nullptr;
    QWidget* rows_ = nullptr;
    PanelSwitch* faceID_ = nullptr;
    PanelButton* open_ = nullptr;
};

}  // namespace tarnwick
