#pragma once
// Takes one still picture from a video file for a tile: the frame at 0.2 s,
// scaled down to fit 420 x 260 pixels. Decoding runs in the media backend; the
// GUI thread only waits for its signals, so a slow file never blocks the
// window. A file that is not a regular file, cannot be played or gives no frame
// within the time limit gives a null image. The player is silent (no audio
// output) and stops once the frame is taken.
//
// GUI thread. `done` runs exactly once, later (never inside the constructor),
// unless the grabber is destroyed first; to drop the grabber from it, use
// deleteLater().

#include <QImage>
#include <QObject>
#include <QSize>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <functional>

class QMediaPlayer;
class QVideoFrame;
class QVideoSink;

namespace tarnwick {

class VideoFrameGrabber : public QObject {
    Q_OBJECT
public:
    static constexpr QSize kMaxSize{420, 260};
    static constexpr std::chrono::milliseconds kFramePosition{200};
    static constexpr std::chrono::milliseconds kDefaultTimeout{5000};

    VideoFrameGrabber(const std::filesystem::path& file, std::function<void(QImage)> done, QObject* parent = nullptr,
                      std::chrono::milliseconds timeout = kDefaultTimeout);
    ~VideoFrameGrabber() override;

private:
    void frameArrived(const QVideoFrame& frame);
    void finish(QImage image);

    std::function<void(QImage)> done_;
    QMediaPlayer* player_ = nullptr;
    QVideoSink* sink_ = nullptr;
    QTimer watchdog_;
    bool seeked_ = false;
};

}  // namespace tarnwick
