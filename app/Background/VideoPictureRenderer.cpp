#include "Background/VideoPictureRenderer.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <utility>

#include "Background/VideoPicture.h"
#include "Background/VideoStreamFormat.h"

namespace tarnwick {

VideoPictureRenderer::VideoPictureRenderer(QObject* context, std::function<void()> ready, std::filesystem::path file)
    : file_(std::move(file)), context_(context), ready_(std::move(ready)) {
    // A QThread rather than a plain one: Qt's own conversion, for the rare
    // format libswscale is not given, keeps per-thread state that wants one.
    thread_.reset(QThread::create([this] { run(); }));
    thread_->setObjectName(QStringLiteral("video pictures"));
    thread_->start();
}

VideoPictureRenderer::~VideoPictureRenderer() {
    {
        std::lock_guard lock(mailbox_->mutex);
        mailbox_->stopped = true;
        mailbox_->newest = {};
        mailbox_->waiting = {};
    }
    mailbox_->changed.notify_all();
    thread_->wait();
}

std::function<void(const QVideoFrame&)> VideoPictureRenderer::offering() const {
    // The mailbox, not the renderer: a frame already on its way from the
    // decoder's thread lands there, and nothing takes it after the stop.
    return [mailbox = mailbox_](const QVideoFrame& frame) {
        if (!frame.isValid()) return;
        {
            std::lock_guard lock(mailbox->mutex);
            if (mailbox->stopped) return;
            mailbox->newest = frame;
        }
        mailbox->changed.notify_all();
    };
}

void VideoPictureRenderer::offer(const QVideoFrame& frame) {
    offering()(frame);
}

void VideoPictureRenderer::setTarget(QSize devicePixels) {
    std::lock_guard lock(mailbox_->mutex);
    mailbox_->target = devicePixels;
}

QImage VideoPictureRenderer::take() {
    QImage picture;
    {
        std::lock_guard lock(mailbox_->mutex);
        mailbox_->notified = false;
        picture = std::exchange(mailbox_->waiting, {});
        if (!picture.isNull()) mailbox_->unshown = true;
    }
    mailbox_->changed.notify_all();
    return picture;
}

void VideoPictureRenderer::shown() {
    {
        std::lock_guard lock(mailbox_->mutex);
        mailbox_->unshown = false;
    }
    mailbox_->changed.notify_all();
}

void VideoPictureRenderer::run() {
    Mailbox& m = *mailbox_;
    VideoPicture pictures;
    if (!file_.empty()) {
        pictures.setStreamFormat(readVideoStreamFormat(file_, [&m] {
            std::lock_guard lock(m.mutex);
            return m.stopped;
        }));
    }
    std::unique_lock lock(m.mutex);
    for (;;) {
        m.changed.wait(lock, [&] { return m.stopped || (m.newest.isValid() && m.waiting.isNull()); });
        if (m.stopped) return;
        QVideoFrame frame = std::exchange(m.newest, {});
        const QSize target = m.target;
        lock.unlock();
        QImage picture = pictures.render(frame, target);
        // The decoder may reuse its buffer as soon as it is let go.
        frame = {};
        lock.lock();
        // Rendered while the last picture was still on its way to the
        // screen; handed over once it got there.
        m.changed.wait(lock, [&] { return m.stopped || !m.unshown; });
        if (m.stopped) return;
        if (picture.isNull()) continue;
        m.waiting = std::move(picture);
        if (m.notified) continue;
        m.notified = true;
        QMetaObject::invokeMethod(context_, ready_, Qt::QueuedConnection);
    }
}

}  // namespace tarnwick
