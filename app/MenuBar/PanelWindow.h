#pragma once
// The panel that opens beside the tray icon: a frameless, translucent window
// that draws its own rounded chrome, takes the keyboard while it is open and
// tells its owner of Escape and of losing the focus (both close it). It holds
// the header, the lock button and the footer. GUI thread only.

#include <QPalette>
#include <QWidget>
#include <functional>
#include <map>

#include "MenuBar/PanelState.h"
#include "MenuBar/PanelTabBadge.h"

class QLabel;
class QPushButton;

namespace tarnwick {

class PanelWindow : public QWidget {
    Q_OBJECT
public:
    PanelWindow(PanelState& state, PanelActions& actions);

    // The tab bar: what is selected, the badges of this moment, and the
    // choice (from the keyboard or not).
    std::function<PanelTab()> selectedTab;
    std::function<std::map<PanelTab, PanelTabBadge>()> badges;
    std::function<void(PanelTab, bool)> selectTab;

    std::function<void()> onCancel;
    std::function<void()> onResignKey;

    // The colours to draw with; the application's palette at first.
    void setTheme(const QPalette& theme);
    const QPalette& theme() const { return theme_; }
    // Redraws the texts from the state (called on every open).
    void refresh();
    QPushButton* lockButton() const { return lockButton_; }
    QWidget* tabBar() const { return tabBar_; }
    QString headerSubtitle() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool event(QEvent* event) override;

private:
    void applyStyles();

    QPalette theme_;
    PanelState& state_;
    PanelActions& actions_;
    QLabel* name_ = nullptr;
    QLabel* since_ = nullptr;
    QPushButton* lockButton_ = nullptr;
    QLabel* keyCap_ = nullptr;
    QWidget* tabBar_ = nullptr;
};

}  // namespace tarnwick
