#include "Background/WallpaperTile.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <utility>

namespace tarnwick {
namespace {

QColor withAlpha(QColor color, double alpha) {
    color.setAlphaF(float(alpha));
    return color;
}

QPainterPath rounded(const QRectF& rect, double radius) {
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

}  // namespace

WallpaperTile::WallpaperTile(SystemWallpaperAsset asset, std::function<void(const SystemWallpaperAsset&)> onSelect,
                             QWidget* parent)
    : QWidget(parent), asset_(std::move(asset)), onSelect_(std::move(onSelect)) {
    setFixedSize(kSize);
    setAttribute(Qt::WA_Hover);
    setToolTip(QString::fromStdString(asset_.title));

    const QScreen* screen = QGuiApplication::primaryScreen();
    const double scale = screen ? screen->devicePixelRatio() : 2.0;
    const QSize cover = kImageArea.size() * scale;
    // The thumbnail first, then the file itself (a clip's picture at 0.2 s),
    // each by a player process: a file on a share that hangs, or one that
    // crashes its decoder, leaves the tile empty and the window untouched.
    if (asset_.thumbnailURL) tries_.push_back({BackgroundPlayer::Kind::picture, {*asset_.thumbnailURL}, cover});
    tries_.push_back(
        {asset_.isVideo ? BackgroundPlayer::Kind::still : BackgroundPlayer::Kind::picture, {asset_.sourceURL}, cover});
    // Later, never inside the constructor.
    QTimer::singleShot(0, this, [this] { tryNext(); });
}

void WallpaperTile::tryNext() {
    if (tries_.empty()) {
        settle({});
        return;
    }
    BackgroundPlayer::Options options;
    options.limits.deathsWithoutPicture = 1;
    options.limits.firstPicture = kLoadLimit;
    player_ = new BackgroundPlayer(tries_.front(), std::move(options), this);
    tries_.erase(tries_.begin());
    connect(player_, &BackgroundPlayer::stateChanged, this, [this] {
        if (!player_ || player_->state() == BackgroundPlayer::State::running) return;
        QImage picture = player_->state() == BackgroundPlayer::State::done ? player_->picture() : QImage();
        // Deleted later: this runs from its own signal.
        std::exchange(player_, nullptr)->deleteLater();
        if (picture.isNull()) {
            tryNext();
        } else {
            settle(std::move(picture));
        }
    });
    player_->setWanted(this, true);
}

void WallpaperTile::settle(QImage image) {
    image_ = std::move(image);
    settled_ = true;
    update();
    emit imageSettled();
}

QString WallpaperTile::badgeText() const {
    return asset_.isVideo ? QStringLiteral("Video") : QStringLiteral("Image");
}

QRect WallpaperTile::badgeRect() const {
    const QSize size = asset_.isVideo ? QSize(42, 20) : QSize(40, 20);
    const QRect area = kImageArea;
    return QRect(area.x() + area.width() - 6 - size.width(), area.y() + area.height() - 6 - size.height(), size.width(),
                 size.height());
}

void WallpaperTile::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform | QPainter::TextAntialiasing);
    const QPalette& pal = palette();

    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const QColor fill =
        hovered_ ? withAlpha(pal.color(QPalette::Highlight), 0.18) : withAlpha(pal.color(QPalette::Base), 0.68);
    const QColor border = pressed_ ? pal.color(QPalette::Highlight) : withAlpha(pal.color(QPalette::Mid), 0.42);
    p.setPen(QPen(border, 1));
    p.setBrush(fill);
    p.drawPath(rounded(frame, 9));

    const QRectF area = kImageArea;
    if (!image_.isNull() && image_.width() > 0 && image_.height() > 0) {
        p.save();
        p.setClipPath(rounded(area, 7));
        const double scale = std::max(area.width() / image_.width(), area.height() / image_.height());
        QRectF target(0, 0, image_.width() * scale, image_.height() * scale);
        target.moveCenter(area.center());
        p.drawImage(target, image_);
        p.restore();
    }

    QFont titleFont = font();
    titleFont.setPixelSize(12);
    titleFont.setWeight(QFont::Medium);
    p.setFont(titleFont);
    p.setPen(pal.color(QPalette::WindowText));
    const QFontMetrics metrics(titleFont);
    const QRect titleRect(10, kImageArea.bottom() + 1 + 8, width() - 20, metrics.height());
    p.drawText(titleRect, Qt::AlignLeft | Qt::AlignTop,
               metrics.elidedText(QString::fromStdString(asset_.title), Qt::ElideRight, titleRect.width()));

    const QRect badge = badgeRect();
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, asset_.isVideo ? int(0.52 * 255 + 0.5) : int(0.34 * 255 + 0.5)));
    p.drawPath(rounded(badge, 5));
    QFont badgeFont = font();
    badgeFont.setPixelSize(10);
    badgeFont.setWeight(QFont::DemiBold);
    p.setFont(badgeFont);
    p.setPen(Qt::white);
    p.drawText(badge, Qt::AlignCenter, badgeText());
}

void WallpaperTile::enterEvent(QEnterEvent*) {
    hovered_ = true;
    update();
}

void WallpaperTile::leaveEvent(QEvent*) {
    hovered_ = false;
    update();
}

void WallpaperTile::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    pressed_ = true;
    update();
    if (onSelect_) onSelect_(asset_);
}

}  // namespace tarnwick
