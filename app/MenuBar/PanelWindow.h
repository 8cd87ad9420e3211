#pragma once
// The window of the panel: frameless, translucent, above other windows. It
// draws the panel's chrome (the rounded body, its hairline edge and shadow) in
// margins kept for the shadow, hosts the root view, takes the keyboard while
// open and tells its owner of Escape and of losing the focus (both close it).
// It plays the opening animation (a fade, and a slight growth from the point
// under the tray icon) and the closing one (a fade with a slight shrink);
// with reduced motion only the fades. GUI thread only.
//
// Where no compositing manager runs, see-through pixels show as black: then
// (asked each time the window is shown) the window is shaped to its rounded
// body, drawn opaque and without the shadow, so that the margins and corners
// show what is behind it; the growth and shrink are left out too (the fades
// have no effect there anyway).

#include <QPalette>
#include <QPixmap>
#include <QPointF>
#include <QWidget>
#include <functional>

#include "MenuBar/PanelView.h"

class QVariantAnimation;

namespace tarnwick {

class PanelWindow : public QWidget {
    Q_OBJECT
public:
    PanelWindow(PanelState& state, AgentStatusProviding& agents, CompanionStatusProviding& companion,
                MetricsSampler& metrics, const PanelActions& actions, const PanelSections& sections);

    PanelView* view() const { return view_; }
    QAbstractButton* lockButton() const { return view_->lockButton(); }
    PanelTabBar* tabBar() const { return view_->tabBar(); }

    std::function<void()> onCancel;
    std::function<void()> onResignKey;

    // The point the content grows from and shrinks towards, in window
    // coordinates: under the tray icon's centre on the content's near edge.
    QPointF anchor;

    // The colours to draw with; the application's palette at first. Every
    // control follows at once.
    void setTheme(const QPalette& theme);

    // The caller has placed and shown the window.
    void animateIn(bool reduceMotion);
    // `completion` runs once the fade has ended (at once when nothing can be
    // animated); the caller hides the window there.
    void animateOut(bool reduceMotion, std::function<void()> completion);

    // Whether the window is drawn for a compositor (shadow, translucency) or
    // shaped to its body. Set at every show from the desktop; tests may set it.
    bool composited() const { return composited_; }
    void setComposited(bool composited);

    // What is on screen now: the content's scale and the window's opacity.
    qreal contentScale() const { return scale_; }
    qreal opacity() const { return opacity_; }
    bool animating() const;

    static constexpr int kOpenFadeMs = 180, kOpenFadeReducedMs = 150;
    static constexpr int kCloseMs = 140, kCloseFadeReducedMs = 120;
    static constexpr int kSpringMs = 300;
    static constexpr qreal kOpenScale = 0.94, kCloseScale = 0.97;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool event(QEvent* event) override;

private:
    void setOpacity(qreal opacity);
    void startScaling(qreal from, qreal to, int ms, const QEasingCurve& curve);
    void endScaling();
    void paintChrome(QPainter& painter);
    QRectF body() const;
    void updateShape();

    PanelView* view_;
    qreal scale_ = 1;
    qreal opacity_ = 1;
    bool composited_ = true;
    QPixmap snapshot_;  // what is drawn scaled while the content is scaling
    // The chrome changes only with the size and the theme; its soft shadow is
    // the costliest thing the panel draws, so it is drawn once per change.
    QPixmap chrome_;
    QPalette chromePalette_;
    QVariantAnimation* fade_ = nullptr;
    QVariantAnimation* scaling_ = nullptr;
    std::function<void()> fadeDone_;
};

}  // namespace tarnwick
