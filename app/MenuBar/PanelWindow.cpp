#include "MenuBar/PanelWindow.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QVariantAnimation>

#include "DesktopCompositing.h"
#include "MenuBar/PanelLayout.h"
#include "MenuBar/PanelShape.h"

namespace tarnwick {

namespace {

constexpr int kLeft = int(PanelLayout::kMarginLeft), kRight = int(PanelLayout::kMarginRight),
              kTop = int(PanelLayout::kMarginTop), kBottom = int(PanelLayout::kMarginBottom);
constexpr qreal kRadius = 18;

}  // namespace

PanelWindow::PanelWindow(PanelState& state, AgentStatusProviding& agents, CompanionStatusProviding& companion,
                         MetricsSampler& metrics, const PanelActions& actions, const PanelSections& sections)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::NoDropShadowWindowHint) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAccessibleName("Tarnwick");
    setFixedWidth(int(PanelLayout::kContentWidth) + kLeft + kRight);
    view_ = new PanelView(state, agents, companion, metrics, actions, sections, this);
    fade_ = new QVariantAnimation(this);
    connect(fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { setOpacity(v.toReal()); });
    connect(fade_, &QVariantAnimation::finished, this, [this] {
        if (auto done = std::exchange(fadeDone_, nullptr)) {
            endScaling();
            done();
        }
    });
    scaling_ = new QVariantAnimation(this);
    connect(scaling_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        scale_ = v.toReal();
        update();
    });
    connect(scaling_, &QVariantAnimation::finished, this, [this] {
        // The opening growth ends at full size: the live content returns.
        if (!fadeDone_) endScaling();
    });
    resize(width(), 500);
}

void PanelWindow::setTheme(const QPalette& theme) {
    setPalette(theme);
    update();
}

void PanelWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    view_->setGeometry(kLeft, kTop, int(PanelLayout::kContentWidth), std::max(0, height() - kTop - kBottom));
    updateShape();
}

QRectF PanelWindow::body() const {
    return QRectF(rect()).adjusted(kLeft, kTop, -kRight, -kBottom);
}

void PanelWindow::setComposited(bool composited) {
    if (composited == composited_) return;
    composited_ = composited;
    chrome_ = QPixmap();
    updateShape();
    update();
}

void PanelWindow::updateShape() {
    if (composited_)
        clearMask();
    else
        setMask(PanelShape::roundedRegion(body().toRect(), kRadius));
}

void PanelWindow::showEvent(QShowEvent* event) {
    setComposited(desktopIsComposited());
    QWidget::showEvent(event);
}

bool PanelWindow::animating() const {
    return fade_->state() == QAbstractAnimation::Running || scaling_->state() == QAbstractAnimation::Running ||
           view_->fading();
}

void PanelWindow::setOpacity(qreal opacity) {
    opacity_ = opacity;
    setWindowOpacity(opacity);
}

void PanelWindow::startScaling(qreal from, qreal to, int ms, const QEasingCurve& curve) {
    scaling_->stop();
    if (snapshot_.isNull()) {
        // The live tree cannot be scaled; a picture of it, taken at full size,
        // stands in while it moves.
        const qreal keep = scale_;
        scale_ = 1;
        view_->show();
        // Pending layouts first, or the picture shows the tree as it was.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        snapshot_ = grab();
        scale_ = keep;
        view_->hide();
    }
    scale_ = from;
    scaling_->setStartValue(from);
    scaling_->setEndValue(to);
    scaling_->setDuration(ms);
    scaling_->setEasingCurve(curve);
    scaling_->start();
    update();
}

void PanelWindow::endScaling() {
    scaling_->stop();
    scale_ = 1;
    snapshot_ = QPixmap();
    view_->show();
    update();
}

void PanelWindow::animateIn(bool reduceMotion) {
    // An opening while a close still runs starts over; the close's
    // completion is dropped with its animation (the owner re-opened).
    fadeDone_ = nullptr;
    fade_->stop();
    endScaling();
    setOpacity(0);
    fade_->setStartValue(0.0);
    fade_->setEndValue(1.0);
    fade_->setDuration(reduceMotion ? kOpenFadeReducedMs : kOpenFadeMs);
    fade_->setEasingCurve(QEasingCurve::OutCubic);
    fade_->start();
    // Shaped, a shrunken picture would leave its uncovered rim black.
    if (!reduceMotion && composited_) startScaling(kOpenScale, 1.0, kSpringMs, QEasingCurve::OutQuart);
}

void PanelWindow::animateOut(bool reduceMotion, std::function<void()> completion) {
    fade_->stop();
    if (!reduceMotion && composited_) {
        // From whatever scale the opening left on screen, not from 1.
        QEasingCurve curve(QEasingCurve::BezierSpline);
        curve.addCubicBezierSegment(QPointF(0.23, 1.0), QPointF(0.32, 1.0), QPointF(1, 1));
        startScaling(scale_, kCloseScale, kCloseMs, curve);
    } else {
        endScaling();
    }
    fadeDone_ = std::move(completion);
    fade_->setStartValue(opacity_);
    fade_->setEndValue(0.0);
    fade_->setDuration(reduceMotion ? kCloseFadeReducedMs : kCloseMs);
    fade_->setEasingCurve(QEasingCurve::OutCubic);
    fade_->start();
}

void PanelWindow::paintChrome(QPainter& p) {
    const QRectF body = this->body();
    const PanelColors c = PanelColor::of(this);
    if (!composited_) {
        // The shape cuts the corners; everything inside it is opaque, or the
        // pixels the rounding leaves half covered would show black.
        QColor material = palette().color(QPalette::Window);
        material.setAlpha(255);
        p.fillRect(rect(), material);
        p.setPen(QPen(c.edge, 0.5));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(body.adjusted(0.25, 0.25, -0.25, -0.25), kRadius, kRadius);
        return;
    }
    // A wide soft shadow 12 px down, then a tight one all round.
    p.setPen(Qt::NoPen);
    for (int i = 1; i <= 11; ++i) {
        p.setBrush(QColor(0, 0, 0, 5));
        const qreal grow = i * 2;
        p.drawRoundedRect(body.adjusted(-grow / 2, 12 - grow, grow / 2, grow / 2 + 1), kRadius + grow / 2,
                          kRadius + grow / 2);
    }
    p.setBrush(QColor(0, 0, 0, 31));
    p.drawRoundedRect(body.adjusted(-1, -1, 1, 1), kRadius + 1, kRadius + 1);
    QColor material = palette().color(QPalette::Window);
    material.setAlpha(PanelColor::isDark(palette()) ? 242 : 240);
    p.setBrush(material);
    p.drawRoundedRect(body, kRadius, kRadius);
    p.setPen(QPen(c.edge, 0.5));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(body.adjusted(0.25, 0.25, -0.25, -0.25), kRadius, kRadius);
}

void PanelWindow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    if (!snapshot_.isNull()) {
        p.translate(anchor);
        p.scale(scale_, scale_);
        p.translate(-anchor);
        p.drawPixmap(QPointF(0, 0), snapshot_);
        return;
    }
    const qreal dpr = devicePixelRatioF();
    if (chrome_.isNull() || chrome_.size() != size() * dpr || chromePalette_ != palette()) {
        chrome_ = QPixmap(size() * dpr);
        chrome_.setDevicePixelRatio(dpr);
        chrome_.fill(Qt::transparent);
        QPainter cp(&chrome_);
        cp.setRenderHint(QPainter::Antialiasing);
        paintChrome(cp);
        chromePalette_ = palette();
    }
    p.drawPixmap(0, 0, chrome_);
}

void PanelWindow::keyPressEvent(QKeyEvent* event) {
    if (view_->handleShortcutKey(event->key(), event->modifiers())) return;
    if (event->key() == Qt::Key_Escape) {
        if (onCancel) onCancel();
        return;
    }
    QWidget::keyPressEvent(event);
}

void PanelWindow::hideEvent(QHideEvent* event) {
    // Hidden by its owner: whatever was still moving is over.
    fadeDone_ = nullptr;
    fade_->stop();
    endScaling();
    QWidget::hideEvent(event);
}

bool PanelWindow::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::WindowDeactivate && onResignKey) onResignKey();
    return handled;
}

}  // namespace tarnwick
