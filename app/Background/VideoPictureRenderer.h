#pragma once
// Turns the frames a video sink hands out into pictures for one view, on a
// thread of its own, and hands the view's (GUI) thread at most one picture at
// a time, so that frames never queue behind input there.
//
// Only the newest frame offered is kept; an older one not yet rendered is
// dropped, and with it the decoder's buffer. The next picture is rendered
// only once the last one was taken, and handed over only once that one was
// shown: a machine that cannot show every frame shows the ones it can keep up
// with. At any time the renderer holds one frame, one picture being made and
// one waiting, and at most one call of `ready` is queued.
//
// `offer` and `setTarget` may be called from any thread (a sink emits on its
// decoder's); the rest only from the thread of `context`. `ready` runs there,
// queued; it is not called once `context` is gone or the renderer destroyed.
// The destructor waits for a picture being rendered.
//
// Given the file the frames come from, the renderer first reads what the
// file's stream really holds (see VideoStreamFormat), on its own thread:
// frames offered meanwhile wait, the newest kept, as at any time.

#include <QImage>
#include <QSize>
#include <QVideoFrame>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

class QObject;
class QThread;

namespace tarnwick {

class VideoPictureRenderer {
public:
    VideoPictureRenderer(QObject* context, std::function<void()> ready, std::filesystem::path file = {});
    ~VideoPictureRenderer();
    VideoPictureRenderer(const VideoPictureRenderer&) = delete;
    VideoPictureRenderer& operator=(const VideoPictureRenderer&) = delete;

    // What a sink's frame signal is connected to: safe to call from the
    // sink's thread while the renderer is being destroyed.
    std::function<void(const QVideoFrame&)> offering() const;
    void offer(const QVideoFrame& frame);
    // The picture's size in device pixels; frames rendered before a change
    // keep the size they were made at.
    void setTarget(QSize devicePixels);

    // The picture waiting, if any (a null image otherwise).
    QImage take();
    // The picture last taken is on the screen: the next may be handed over.
    void shown();

private:
    struct Mailbox {
        std::mutex mutex;
        std::condition_variable changed;
        QVideoFrame newest;
        QSize target;
        QImage waiting;
        bool notified = false;  // a call of `ready` is queued
        bool unshown = false;   // a picture was taken and is not on the screen yet
        bool stopped = false;
    };
    void run();

    std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();
    std::filesystem::path file_;
    QObject* context_;
    std::function<void()> ready_;
    std::unique_ptr<QThread> thread_;
};

}  // namespace tarnwick
