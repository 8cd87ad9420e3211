#pragma once
// The panel's root view: the header (the machine's name, since when it is
// unlocked, the "Unlocked" chip), the lock button, the tab bar, a scroll area
// with the selected tab's sections, and the footer (Settings…, Pair iPhone…,
// Quit). The scroll area is as tall as its sections up to the room the panel
// is given (PanelState::maxHeight) less the chrome; past that the sections
// scroll. GUI thread only; owned by the panel window.

#include <QAbstractButton>
#include <QWidget>
#include <functional>
#include <map>
#include <vector>

#include "MenuBar/PanelChromePresenter.h"
#include "MenuBar/PanelControls.h"
#include "MenuBar/PanelSections.h"
#include "MenuBar/PanelTabSelection.h"

class QScrollArea;
class QVBoxLayout;

namespace tarnwick {

class PanelTabBar;

// The accent-coloured lock button: Lock Now with the shortcut's key cap, or
// Set Up a Passcode… when there is none to lock with.
class LockNowButton : public PressableButton {
    Q_OBJECT
public:
    explicit LockNowButton(QWidget* parent = nullptr);
    void setModel(const LockButtonModel& model);
    const LockButtonModel& model() const { return model_; }
    QSize sizeHint() const override { return {300, 46}; }

protected:
    void paintContent(QPainter& painter, const PanelColors& colors) override;
    qreal hitCornerRadius() const override { return 12; }

private:
    LockButtonModel model_;
};

// A footer item: symbol and title, brighter and filled while hovered.
class FooterButton : public PressableButton {
    Q_OBJECT
public:
    FooterButton(const QString& title, const QString& symbol, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintContent(QPainter& painter, const PanelColors& colors) override;

private:
    QString symbol_;
};

class PanelView : public QWidget {
    Q_OBJECT
public:
    PanelView(PanelState& state, AgentStatusProviding& agents, CompanionStatusProviding& companion,
              MetricsSampler& metrics, const PanelActions& actions, const PanelSections& sections,
              QWidget* parent = nullptr);

    // The tab store and the badges, from the owner. selectTab stores the
    // choice (closing an open approval card) and says whether to animate.
    std::function<PanelTab()> selectedTab;
    std::function<PanelTabSelection::Change(PanelTab, bool fromKeyboard, bool reduceMotion)> selectTab;
    std::function<std::map<PanelTab, PanelTabBadge>()> badges;
    // Told the whole height the view wants whenever it changes.
    std::function<void(double)> onHeightChanged;

    // The panel's keys (Ctrl+1 to Ctrl+4, Ctrl+comma, Ctrl+Q) for when they
    // reach the window as plain key events; true when taken.
    bool handleShortcutKey(int key, Qt::KeyboardModifiers modifiers);

    // Re-reads the state, the tab and the badges (on every open and change).
    void refresh();
    // Shows the stored tab's sections afresh.
    void rebuildSections();

    // What the height rule works from, and its result.
    double chromeHeight() const;
    double sectionsHeight() const;
    double scrollHeight() const;
    double wantedHeight() const;

    QAbstractButton* lockButton() const { return lockButton_; }
    PanelTabBar* tabBar() const { return tabBar_; }
    QScrollArea* scrollArea() const { return scroll_; }
    const std::vector<QWidget*>& sections() const { return sectionWidgets_; }
    PanelTab shownTab() const { return shownTab_; }
    // The new tab's content is still fading in.
    bool fading() const;
    QString headerTitle() const;
    QString headerSubtitle() const;
    FooterButton* footerButton(int index) const { return footer_[std::size_t(index)]; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void chooseTab(PanelTab tab, bool fromKeyboard);
    void applyHeight();

    PanelState& state_;
    PanelSectionContext context_;
    const PanelSections& sections_;
    PanelText* name_ = nullptr;
    PanelText* since_ = nullptr;
    LockNowButton* lockButton_ = nullptr;
    PanelTabBar* tabBar_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* content_ = nullptr;
    QVBoxLayout* contentLayout_ = nullptr;
    QWidget* chrome_ = nullptr;
    QWidget* footerRow_ = nullptr;
    std::array<FooterButton*, 3> footer_{};
    std::vector<QWidget*> sectionWidgets_;
    PanelTab shownTab_ = PanelTab::agents;
    bool builtOnce_ = false;
    double lastHeight_ = -1;
    bool heightQueued_ = false;
};

}  // namespace tarnwick
