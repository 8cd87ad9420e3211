#pragma once
// The panel's four tabs as a segmented bar. It holds no selection of its own:
// it shows the tab its host says is selected and reports clicks and the
// Ctrl+1 to Ctrl+4 shortcuts (Ctrl standing in for the Command key) to the
// host, which decides and stores. The highlight slides to a new tab when the
// host asks for an animated change and jumps otherwise; badge pills never
// animate. Owned by its Qt parent; GUI thread only.

#include <QWidget>
#include <array>
#include <functional>
#include <map>

#include "MenuBar/PanelControls.h"
#include "MenuBar/PanelTabBadge.h"

class QVariantAnimation;

namespace tarnwick {

// The pill a tab's badge shows: its display text, inverted when it asks for
// attention, at least 15 x 15 (a dot when empty). Hidden from accessibility.
class BadgeView : public QWidget {
    Q_OBJECT
public:
    explicit BadgeView(QWidget* parent = nullptr);
    void setBadge(const PanelTabBadge& badge);
    const PanelTabBadge& badge() const { return badge_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    PanelTabBadge badge_;
};

// One segment: symbol over title, the badge pill at the symbol's corner.
class PanelTabSegment : public PressableButton {
    Q_OBJECT
public:
    PanelTabSegment(PanelTab tab, QWidget* parent);
    PanelTab tab() const { return tab_; }
    void present(bool selected, const std::optional<PanelTabBadge>& badge);
    bool selected() const { return selected_; }
    // Whether the pill is drawn (a badge with a text or asking for attention).
    bool showsPill() const;
    BadgeView* pill() const { return pill_; }
    QSize sizeHint() const override { return {60, 42}; }

protected:
    void paintContent(QPainter& painter, const PanelColors& colors) override;
    qreal hitCornerRadius() const override { return 8; }
    void resizeEvent(QResizeEvent* event) override;

private:
    PanelTab tab_;
    bool selected_ = false;
    BadgeView* pill_;
};

class PanelTabBar : public QWidget {
    Q_OBJECT
public:
    using Select = std::function<void(PanelTab, bool fromKeyboard)>;
    PanelTabBar(Select select, QWidget* parent = nullptr);

    // Shows `selected` and the badges; with `animated` the highlight slides
    // over 0.16 s.
    void present(PanelTab selected, const std::map<PanelTab, PanelTabBadge>& badges, bool animated);
    PanelTab selected() const { return selected_; }
    PanelTabSegment* segment(PanelTab tab) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QRectF segmentRect(PanelTab tab) const;
    Select select_;
    PanelTab selected_ = PanelTab::agents;
    std::array<PanelTabSegment*, 4> segments_{};
    QRectF highlight_;
    QVariantAnimation* slide_ = nullptr;
};

// "terminal", "cup.and.saucer", "laptopcomputer", "iphone".
QString panelTabSymbol(PanelTab tab);
// The hover help: the title, the shortcut, then " · " and the badge's words.
QString panelTabHelp(PanelTab tab, const std::optional<PanelTabBadge>& badge);

}  // namespace tarnwick
