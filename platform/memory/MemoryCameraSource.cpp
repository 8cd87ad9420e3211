#include "memory/MemoryCameraSource.h"

#include <QMetaObject>

namespace tarnwick {

class MemoryCameraSource::Session final : public CameraSession {
public:
    explicit Session(MemoryCameraSource& source) : source_(source), live_(source.live_) { ++*live_; }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() override { --*live_; }

    void start(std::function<void(std::optional<CameraFailure>)> started) override {
        switch (source_.answer) {
            case Answer::hangOnStart:
                return;
            case Answer::failStart:
                later([started, m = source_.failureMessage] {
                    started(CameraFailure{CameraFailure::Kind::device, m});
                });
                return;
            default:
                later([started] { started(std::nullopt); });
                return;
        }
    }

    void capturePhoto(std::function<void(Photo)> done) override {
        ++source_.captures;
        switch (source_.answer) {
            case Answer::hangOnCapture:
                return;
            case Answer::failCapture:
                later([done, m = source_.failureMessage] { done(CameraFailure{CameraFailure::Kind::device, m}); });
                return;
            case Answer::noPhotoData:
                later([done] { done(CameraFailure{CameraFailure::Kind::noPhotoData, {}}); });
                return;
            default:
                later([done, jpeg = source_.jpeg] { done(jpeg); });
                return;
        }
    }

private:
    // Queued on an object the session owns, so nothing runs once it is gone.
    void later(std::function<void()> f) { QMetaObject::invokeMethod(&context_, std::move(f), Qt::QueuedConnection); }

    MemoryCameraSource& source_;
    std::shared_ptr<int> live_;
    QObject context_;
};

std::variant<std::unique_ptr<CameraSession>, CameraFailure> MemoryCameraSource::openSession(
    const CameraDevice& device) {
    opened.push_back(device.uniqueID);
    if (openFailure) return *openFailure;
    return std::unique_ptr<CameraSession>(std::make_unique<Session>(*this));
}

}  // namespace tarnwick
