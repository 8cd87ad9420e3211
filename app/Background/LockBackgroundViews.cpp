#include "Background/LockBackgroundViews.h"

#include <QEvent>
#include <QPaintEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>

namespace tarnwick {

LockBackdropView::LockBackdropView(QWidget* container) : QWidget(container) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setGeometry(container->rect());
    lower();
    container->installEventFilter(this);
}

bool LockBackdropView::eventFilter(QObject* watched, QEvent* event) {
    if (watched != parent()) return false;
    if (event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    if (event->type() == QEvent::Resize || event->type() == QEvent::Move) windowMoved();
    return false;
}

void paintAspectFill(QPainter& painter, const QRect& bounds, const QImage& image) {
    const auto fill = aspectFill(bounds.width(), bounds.height(), image.width(), image.height());
    if (!fill) return;
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setClipRect(bounds);
    painter.drawImage(QRectF(bounds.x() + fill->x, bounds.y() + fill->y, fill->width, fill->height), image);
    painter.restore();
}

LockColorBackgroundView::LockColorBackgroundView(QWidget* container, QColor color)
    : LockBackdropView(container), color_(color) {}

void LockColorBackgroundView::paintEvent(QPaintEvent* event) {
    QPainter(this).fillRect(event->rect(), color_);
}

LockBlurBackgroundView::LockBlurBackgroundView(QWidget* container, QColor tone)
    : LockBackdropView(container), tone_(tone) {}

void LockBlurBackgroundView::setPicture(QImage picture) {
    // Shown again as the window moves or changes its size without changing
    // its place: nothing to draw anew.
    if (picture.cacheKey() == picture_.cacheKey()) return;
    picture_ = std::move(picture);
    update();
}

namespace {

// Blurred at an eighth of the size and drawn back enlarged: the same look
// for a sixty-fourth of the work, and the enlargement smooths it further.
constexpr int kShrink = 8;

}  // namespace

ScreenSource LockBlurBackgroundView::source(const QImage& screen, const QRect& area,
                                            const std::optional<BlurLayers>& layers) {
    if (screen.isNull() || !layers) return {screen, area, layers};
    // Only this small copy is ever drawn: the sharp screen is not blended
    // under it at any level, or text on it would stay readable.
    const QSize small(std::max(1, screen.width() / kShrink), std::max(1, screen.height() / kShrink));
    QImage blurred =
        screen.scaled(small, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).convertToFormat(QImage::Format_RGB32);
    const int radius = std::max(1, int(std::lround(double(layers->radius) / kShrink)));
    const std::span pixels(blurred.bits(), std::size_t(blurred.sizeInBytes()));
    boxBlur(pixels, blurred.width(), blurred.height(), int(blurred.bytesPerLine()), radius);
    frost(pixels, blurred.width(), blurred.height(), int(blurred.bytesPerLine()), *layers);
    return {std::move(blurred), area, layers};
}

QImage LockBlurBackgroundView::picture(const ScreenSource& source, const QRect& area, QColor tone) {
    const QRect inside = area.intersected(source.area);
    if (source.image.isNull() || inside.isEmpty()) return {};
    QImage out(area.size(), QImage::Format_RGB32);
    if (inside != area) out.fill(tone);
    QPainter p(&out);
    const QRect target = inside.translated(-area.topLeft());
    const QPoint from = inside.topLeft() - source.area.topLeft();
    if (!source.layers) {
        p.drawImage(target.topLeft(), source.image, QRect(from, inside.size()));
        return out;
    }
    // The part of the small copy that lies under the window, enlarged to its
    // place: cut to the window's shape, never stretched to it.
    const double sx = double(source.image.width()) / source.area.width();
    const double sy = double(source.image.height()) / source.area.height();
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRectF(target), source.image,
                QRectF(from.x() * sx, from.y() * sy, inside.width() * sx, inside.height() * sy));
    p.fillRect(target, QColor(0, 0, 0, int(std::lround(source.layers->veilAlpha * 255))));
    return out;
}

void LockBlurBackgroundView::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    if (picture_.isNull()) {
        p.fillRect(event->rect(), tone_);
        if (!toneShown_) {
            toneShown_ = true;
            emit toneShown();
        }
        return;
    }
    // A window briefly of another size shows the tone past the picture.
    const QSizeF shown = QSizeF(picture_.size()) / picture_.devicePixelRatio();
    if (shown.width() < width() || shown.height() < height()) p.fillRect(event->rect(), tone_);
    p.drawImage(QPointF(0, 0), picture_);
}

LockMediaBackgroundView::LockMediaBackgroundView(QWidget* container, PlayerFor playerFor, QColor missing)
    : LockBackdropView(container), playerFor_(std::move(playerFor)), missing_(missing) {
    if (playerFor_) follow(playerFor_(size() * devicePixelRatio()));
}

LockMediaBackgroundView::~LockMediaBackgroundView() {
    if (player_) player_->setWanted(this, false);
}

void LockMediaBackgroundView::follow(std::shared_ptr<BackgroundPlayer> player) {
    if (player == player_) return;
    if (player_) {
        player_->setWanted(this, false);
        disconnect(player_.get(), nullptr, this, nullptr);
    }
    player_ = std::move(player);
    if (!player_) return;
    connect(player_.get(), &BackgroundPlayer::pictureChanged, this, &LockMediaBackgroundView::pictureChanged);
    connect(player_.get(), &BackgroundPlayer::stateChanged, this, qOverload<>(&QWidget::update));
    player_->setWanted(this, isVisible());
    pictureChanged();
}

bool LockMediaBackgroundView::playing() const {
    return player_ && player_->wanted() && !givenUp();
}

bool LockMediaBackgroundView::givenUp() const {
    return !player_ || player_->state() == BackgroundPlayer::State::givenUp ||
           player_->state() == BackgroundPlayer::State::missing;
}

void LockMediaBackgroundView::showEvent(QShowEvent*) {
    if (player_) player_->setWanted(this, true);
}

void LockMediaBackgroundView::hideEvent(QHideEvent*) {
    if (player_) player_->setWanted(this, false);
}

void LockMediaBackgroundView::resizeEvent(QResizeEvent*) {
    if (playerFor_) follow(playerFor_(size() * devicePixelRatio()));
}

void LockMediaBackgroundView::pictureChanged() {
    if (!player_ || player_->picture().isNull() || player_->picture().cacheKey() == frame_.cacheKey()) return;
    // Kept at the player's own ratio: set here, it would copy a picture the views share.
    frame_ = player_->picture();
    frameUnpainted_ = true;
    update();
}

void LockMediaBackgroundView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    if (player_ && player_->state() == BackgroundPlayer::State::missing) {
        p.fillRect(rect(), missing_);
        return;
    }
    if (!frame_.isNull() && frame_.size() == size() * devicePixelRatio()) {
        // Made to the view's size in its device pixels: a plain copy.
        p.drawImage(QRectF(rect()), frame_);
    } else {
        // Made before the view changed its size, or none yet.
        p.fillRect(rect(), Qt::black);
        paintAspectFill(p, rect(), frame_);
    }
    if (!frameUnpainted_) return;
    frameUnpainted_ = false;
    if (player_) player_->painted();
}

}  // namespace tarnwick
