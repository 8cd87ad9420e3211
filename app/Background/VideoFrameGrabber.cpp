#include "Background/VideoFrameGrabber.h"

#include <sys/stat.h>

#include <QMediaPlayer>
#include <QUrl>
#include <QVideoFrame>
#include <QVideoSink>

namespace tarnwick {

VideoFrameGrabber::VideoFrameGrabber(const std::filesystem::path& file, std::function<void(QImage)> done,
                                     QObject* parent, std::chrono::milliseconds timeout)
    : QObject(parent), done_(std::move(done)) {
    watchdog_.setSingleShot(true);
    connect(&watchdog_, &QTimer::timeout, this, [this] { finish({}); });

    // A FIFO or a device would leave the backend reading for ever.
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        watchdog_.start(0);
        return;
    }
    watchdog_.start(timeout);
    player_ = new QMediaPlayer(this);
    sink_ = new QVideoSink(this);
    player_->setVideoSink(sink_);
    connect(sink_, &QVideoSink::videoFrameChanged, this, &VideoFrameGrabber::frameArrived);
    connect(player_, &QMediaPlayer::errorOccurred, this, [this] { finish({}); });
    connect(player_, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
        // A video that ends before the frame position has no frame to give.
        if (status == QMediaPlayer::InvalidMedia || status == QMediaPlayer::EndOfMedia) {
            finish({});
        } else if (status == QMediaPlayer::LoadedMedia && !seeked_) {
            seeked_ = true;
            player_->setPosition(qint64(kFramePosition.count()));
            player_->play();
        }
    });
    player_->setSource(QUrl::fromLocalFile(QString::fromStdString(file.string())));
}

VideoFrameGrabber::~VideoFrameGrabber() {
    if (player_) player_->stop();
}

void VideoFrameGrabber::frameArrived(const QVideoFrame& frame) {
    if (!seeked_ || !frame.isValid() || !done_) return;
    // Frames decoded before the seek took effect are not the one asked for.
    const qint64 tolerance = 50'000;  // microseconds
    if (frame.startTime() >= 0 && frame.startTime() + tolerance < qint64(kFramePosition.count()) * 1000) return;
    QImage image = frame.toImage();
    if (image.isNull()) return;
    if (image.width() > kMaxSize.width() || image.height() > kMaxSize.height())
        image = image.scaled(kMaxSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    finish(std::move(image));
}

void VideoFrameGrabber::finish(QImage image) {
    if (!done_) return;
    watchdog_.stop();
    if (player_) player_->stop();
    auto done = std::move(done_);
    done_ = nullptr;
    // Posted, so that the receiver may delete this grabber (and with it the
    // player) without doing so inside one of the player's own signals.
    QMetaObject::invokeMethod(
        this, [done = std::move(done), image = std::move(image)]() mutable { done(std::move(image)); },
        Qt::QueuedConnection);
}

}  // namespace tarnwick
