#include "Background/LockBackgroundViews.h"

#include <sys/stat.h>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEvent>
#include <QMediaPlayer>
#include <QPaintEvent>
#include <QPainter>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVideoSink>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>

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

LockImageBackgroundView::LockImageBackgroundView(QWidget* container, QImage image)
    : LockBackdropView(container), image_(std::move(image)) {}

void LockImageBackgroundView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    paintAspectFill(p, rect(), image_);
}

struct LockVideoBackgroundView::Playback {
    QThread* thread = nullptr;  // deletes itself once it has finished
    QObject* home = nullptr;    // on the thread: owns the player, the sink and the timer
    QMediaPlayer* player = nullptr;
    QVideoSink* sink = nullptr;
    QTimer* restart = nullptr;
    QTimer* watch = nullptr;
    std::atomic<bool> wanted = false;
    std::atomic<bool> givenUp = false;
    std::atomic<std::uint64_t> pictures = 0;  // frames the decoder handed out
    // The player's thread only.
    std::uint64_t picturesAtRestart = 0;
    int framelessEnds = 0;
    std::uint64_t picturesWatched = 0;
    QElapsedTimer sinceProgress;  // since the last picture or restart, or the clip was last not wanted
    // Who deletes the thread: the view, once it has finished, or else the thread itself.
    std::mutex ending;
    bool finished = false;
    bool abandoned = false;
};

namespace {

using Playback = std::shared_ptr<LockVideoBackgroundView::Playback>;

// Started again straight from the end signal, the backend reports the end
// again and again before it plays; let go of first, it plays at once.
constexpr std::chrono::milliseconds kSettle{20};
// A clip that ends over and over without a picture in between is started
// again less and less often, so that even its own thread spends little on it.
constexpr std::chrono::milliseconds kSlowestRestart{1000};
// How often the player's own state is looked at, whatever it reported.
constexpr std::chrono::milliseconds kWatchEvery{250};
// A clip playing on without a picture or its end for longer than it lasts,
// and this, has stalled.
constexpr std::chrono::milliseconds kStallMargin{1000};

// On the player's thread, as every function below.
void applyWanted(LockVideoBackgroundView::Playback& p) {
    if (p.givenUp) return;
    if (p.wanted) {
        p.player->play();
    } else {
        p.player->pause();
    }
}

// What cannot give a picture is not read again: the view keeps its black.
void giveUp(LockVideoBackgroundView::Playback& p) {
    p.givenUp = true;
    p.restart->stop();
    p.watch->stop();
    p.player->stop();
}

void ended(LockVideoBackgroundView::Playback& p) {
    if (p.givenUp || p.restart->isActive()) return;
    if (p.pictures == 0) {
        giveUp(p);
        return;
    }
    p.framelessEnds = p.pictures == p.picturesAtRestart ? p.framelessEnds + 1 : 0;
    const auto wait = std::min(kSettle * (1 << std::min(p.framelessEnds, 6)), kSlowestRestart);
    p.restart->start(wait);
}

// The loop does not rest on what the player said last: an end it did not
// report, or a backend that stopped handing out frames while it still says
// it plays, would otherwise leave the lock on one picture for good.
void watch(LockVideoBackgroundView::Playback& p) {
    if (p.pictures != p.picturesWatched) {
        p.picturesWatched = p.pictures;
        p.sinceProgress.start();
    }
    if (p.givenUp || !p.wanted || p.restart->isActive()) {
        p.sinceProgress.start();
        return;
    }
    if (p.player->playbackState() != QMediaPlayer::PlayingState) {
        if (p.player->mediaStatus() == QMediaPlayer::EndOfMedia) {
            ended(p);
        } else {
            applyWanted(p);
        }
        return;
    }
    // A clip of unknown length gives nothing to tell a stall from a long picture by.
    const qint64 lasts = p.player->duration();
    if (lasts <= 0 || p.sinceProgress.elapsed() <= lasts + kStallMargin.count()) return;
    p.sinceProgress.start();
    p.picturesAtRestart = p.pictures;
    p.player->stop();
    applyWanted(p);
}

}  // namespace

LockVideoBackgroundView::LockVideoBackgroundView(QWidget* container, const std::filesystem::path& file)
    : LockBackdropView(container) {
    // A FIFO or a device would leave the backend reading for ever.
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    renderer_ = std::make_unique<VideoPictureRenderer>(this, [this] { pictureReady(); }, file);
    renderer_->setTarget(size() * devicePixelRatio());

    auto playback = std::make_shared<Playback>();
    playback_ = playback;
    playback->thread = new QThread;
    playback->thread->setObjectName(QStringLiteral("video player"));
    // A thread the view did not wait for deletes itself once it has finished.
    connect(
        playback->thread, &QThread::finished, playback->thread,
        [p = playback] {
            const std::lock_guard lock(p->ending);
            p->finished = true;
            if (p->abandoned) p->thread->deleteLater();
        },
        Qt::DirectConnection);
    playback->home = new QObject;
    playback->home->moveToThread(playback->thread);
    playback->thread->start();
    // The player is made on its thread (the backend's objects belong to the
    // thread that makes them), and only then is the view handed it: a new
    // thread has nothing else to do, so this wait is as short as making it.
    QMetaObject::invokeMethod(
        playback->home,
        [p = playback.get(), offer = renderer_->offering()] {
            p->player = new QMediaPlayer(p->home);
            // No audio output at all: the video is silent whatever the file holds.
            p->sink = new QVideoSink(p->home);
            p->player->setVideoSink(p->sink);
            p->restart = new QTimer(p->home);
            p->restart->setSingleShot(true);
            p->watch = new QTimer(p->home);
            p->sinceProgress.start();
            // The sink hands out its frames on the decoder's thread: they go
            // straight to the renderer, never through another thread's queue.
            QObject::connect(p->sink, &QVideoSink::videoFrameChanged, p->sink, offer, Qt::DirectConnection);
            QObject::connect(
                p->sink, &QVideoSink::videoFrameChanged, p->sink,
                [p](const QVideoFrame& frame) {
                    if (frame.isValid()) ++p->pictures;
                },
                Qt::DirectConnection);
        },
        Qt::BlockingQueuedConnection);
    QMetaObject::invokeMethod(playback->home, [p = playback.get(), file] {
        // Qt 6.4's FFmpeg backend takes a loop count and still stops at the
        // end, resting on the last frame: the clip is started again here.
        QObject::connect(p->player, &QMediaPlayer::mediaStatusChanged, p->home, [p](QMediaPlayer::MediaStatus status) {
            if (status == QMediaPlayer::EndOfMedia) ended(*p);
            if (status == QMediaPlayer::InvalidMedia) giveUp(*p);
        });
        QObject::connect(p->player, &QMediaPlayer::errorOccurred, p->home, [p] { giveUp(*p); });
        QObject::connect(p->restart, &QTimer::timeout, p->home, [p] {
            p->picturesAtRestart = p->pictures;
            p->sinceProgress.start();
            p->player->setPosition(0);
            applyWanted(*p);
        });
        QObject::connect(p->watch, &QTimer::timeout, p->home, [p] { watch(*p); });
        p->player->setSource(QUrl::fromLocalFile(QString::fromStdString(file.string())));
        if (p->wanted) p->player->play();
        p->watch->start(kWatchEvery);
    });
}

LockVideoBackgroundView::~LockVideoBackgroundView() {
    if (!playback_) return;
    QMetaObject::invokeMethod(playback_->home, [p = playback_] {
        p->player->stop();
        delete p->home;
        QThread::currentThread()->quit();
    });
    // The player stops in a moment; one still in a read or a seek of a slow
    // file is not waited for, and goes with its thread once that is over.
    // Frames still coming land in the renderer's mailbox, which outlives it.
    QThread* thread = playback_->thread;
    thread->wait(QDeadlineTimer(kLongestTeardown));
    {
        const std::lock_guard lock(playback_->ending);
        playback_->abandoned = !playback_->finished;
        if (playback_->abandoned) return;
    }
    thread->wait();
    delete thread;
}

QMediaPlayer* LockVideoBackgroundView::player() const {
    return playback_ ? playback_->player : nullptr;
}

QVideoSink* LockVideoBackgroundView::videoSink() const {
    return playback_ ? playback_->sink : nullptr;
}

bool LockVideoBackgroundView::playing() const {
    return playback_ && playback_->wanted && !playback_->givenUp;
}

bool LockVideoBackgroundView::givenUp() const {
    return !playback_ || playback_->givenUp;
}

void LockVideoBackgroundView::updatePlayback() {
    if (!playback_) return;
    const bool wanted = isVisible();
    if (playback_->wanted.exchange(wanted) == wanted) return;
    QMetaObject::invokeMethod(playback_->home, [p = playback_.get()] { applyWanted(*p); });
}

void LockVideoBackgroundView::showEvent(QShowEvent*) {
    updatePlayback();
}
void LockVideoBackgroundView::hideEvent(QHideEvent*) {
    updatePlayback();
}

void LockVideoBackgroundView::resizeEvent(QResizeEvent*) {
    if (renderer_) renderer_->setTarget(size() * devicePixelRatio());
}

void LockVideoBackgroundView::pictureReady() {
    QImage picture = renderer_->take();
    if (picture.isNull()) return;
    picture.setDevicePixelRatio(devicePixelRatio());
    frame_ = std::move(picture);
    frameUnpainted_ = true;
    handedOver_.start();
    update();
}

void LockVideoBackgroundView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QSizeF shown = QSizeF(frame_.size()) / frame_.devicePixelRatio();
    if (!frame_.isNull() && shown == QSizeF(size())) {
        // Made to the view's size: a plain copy.
        p.drawImage(QPointF(0, 0), frame_);
    } else {
        // Made before the view changed its size, or none yet.
        p.fillRect(rect(), Qt::black);
        paintAspectFill(p, rect(), frame_);
    }
    if (!frameUnpainted_) return;
    frameUnpainted_ = false;
    // Once the window has put the picture on the screen (the turn after this
    // paint), the next one waits as long again as this one took from its
    // handover: pictures take at most half the thread's time, so a machine
    // too busy to show every frame shows fewer and still answers keys at once.
    QTimer::singleShot(0, this, [this] {
        const auto took = std::chrono::milliseconds(std::min<qint64>(handedOver_.elapsed(), kLongestPause.count()));
        QTimer::singleShot(took, this, [this] { renderer_->shown(); });
    });
}

}  // namespace tarnwick
