#include "linux/QtCameraSource.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QCamera>
#include <QCoreApplication>
#include <QImage>
#include <QImageCapture>
#include <QImageWriter>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QPointer>
#include <QThreadPool>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace tarnwick {
namespace {

CameraDevice toDevice(const QCameraDevice& d) {
    return {d.id().toStdString(), d.description().toStdString()};
}

std::optional<QCameraDevice> findDevice(const std::string& id) {
    for (const auto& d : QMediaDevices::videoInputs())
        if (d.id().toStdString() == id) return d;
    return std::nullopt;
}

// The backends name a V4L2 camera by its node, bare or behind a prefix.
std::optional<std::string> deviceNode(const std::string& id) {
    const auto at = id.find("/dev/");
    if (at == std::string::npos) return std::nullopt;
    return id.substr(at);
}

std::vector<std::uint8_t> jpegOf(const QImage& image) {
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    if (!writer.write(image)) return {};
    const QByteArray& bytes = buffer.data();
    return {bytes.begin(), bytes.end()};
}

class QtCameraSession final : public CameraSession {
public:
    explicit QtCameraSession(const QCameraDevice& device)
        : camera_(std::make_unique<QCamera>(device)), capture_(std::make_unique<QImageCapture>()) {
        session_.setCamera(camera_.get());
        session_.setImageCapture(capture_.get());
        QObject::connect(camera_.get(), &QCamera::activeChanged, &context_, [this](bool active) {
            if (active && started_) answerStart(std::nullopt);
        });
        QObject::connect(camera_.get(), &QCamera::errorOccurred, &context_,
                         [this](QCamera::Error, const QString& text) { fail(text); });
        QObject::connect(capture_.get(), &QImageCapture::errorOccurred, &context_,
                         [this](int, QImageCapture::Error, const QString& text) { fail(text); });
        QObject::connect(capture_.get(), &QImageCapture::readyForCaptureChanged, &context_, [this](bool ready) {
            if (ready && waitingForReady_) {
                waitingForReady_ = false;
                capture_->capture();
            }
        });
        QObject::connect(capture_.get(), &QImageCapture::imageCaptured, &context_,
                         [this](int, const QImage& image) { encode(image); });
    }

    QtCameraSession(const QtCameraSession&) = delete;
    QtCameraSession& operator=(const QtCameraSession&) = delete;
    ~QtCameraSession() override {
        // Stopped before anything is destroyed, so the device is released
        // even while a start or a capture is still pending.
        camera_->stop();
    }

    std::optional<CameraFailure> configurationFailure() const {
        if (camera_->error() != QCamera::NoError)
            return CameraFailure{CameraFailure::Kind::device, camera_->errorString().toStdString()};
        if (!capture_->isAvailable()) return CameraFailure{CameraFailure::Kind::cannotConfigure, {}};
        return std::nullopt;
    }

    void start(std::function<void(std::optional<CameraFailure>)> started) override {
        started_ = std::move(started);
        camera_->start();
        if (camera_->isActive()) post([this] { answerStart(std::nullopt); });
    }

    void capturePhoto(std::function<void(Photo)> done) override {
        photoDone_ = std::move(done);
        if (capture_->isReadyForCapture())
            capture_->capture();
        else
            waitingForReady_ = true;
    }

private:
    void post(std::function<void()> f) { QMetaObject::invokeMethod(&context_, std::move(f), Qt::QueuedConnection); }

    void answerStart(std::optional<CameraFailure> failure) {
        if (auto started = std::exchange(started_, nullptr)) started(std::move(failure));
    }

    void answerPhoto(Photo photo) {
        if (auto done = std::exchange(photoDone_, nullptr)) done(std::move(photo));
    }

    void fail(const QString& text) {
        CameraFailure failure{CameraFailure::Kind::device, text.toStdString()};
        if (started_)
            answerStart(failure);
        else
            answerPhoto(failure);
    }

    void encode(const QImage& image) {
        if (image.isNull()) {
            answerPhoto(CameraFailure{CameraFailure::Kind::noPhotoData, {}});
            return;
        }
        QPointer<QObject> alive(&context_);
        QThreadPool::globalInstance()->start([image, alive, self = this] {
            auto bytes = jpegOf(image);
            // Back on the GUI thread through the application object, which
            // outlives every session; the guard is read only there.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [alive, self, bytes = std::move(bytes)]() mutable {
                    if (!alive) return;
                    if (bytes.empty())
                        self->answerPhoto(CameraFailure{CameraFailure::Kind::noPhotoData, {}});
                    else
                        self->answerPhoto(std::move(bytes));
                },
                Qt::QueuedConnection);
        });
    }

    QObject context_;  // every connection's receiver: nothing arrives once it is gone
    QMediaCaptureSession session_;
    std::unique_ptr<QCamera> camera_;
    std::unique_ptr<QImageCapture> capture_;
    std::function<void(std::optional<CameraFailure>)> started_;
    std::function<void(Photo)> photoDone_;
    bool waitingForReady_ = false;
};

}  // namespace

std::vector<CameraDevice> QtCameraSource::devices() {
    std::vector<CameraDevice> out;
    for (const auto& d : QMediaDevices::videoInputs()) out.push_back(toDevice(d));
    return out;
}

std::vector<CameraDevice> QtCameraSource::devicesFromAnyThread() {
    // Nodes in number order, as the backend finds them; it names each by its
    // path and takes only capture devices that do not also output (those are
    // memory-to-memory converters).
    std::vector<std::pair<int, std::string>> nodes;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev", ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("video") || name.size() == 5) continue;
        const std::string number = name.substr(5);
        if (!std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        if (number.size() > 6) continue;
        nodes.emplace_back(std::stoi(number), entry.path().string());
    }
    std::sort(nodes.begin(), nodes.end());
    std::vector<CameraDevice> out;
    for (const auto& [number, path] : nodes) {
        const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) continue;
        v4l2_capability cap{};
        int r = 0;
        do {
            r = ::ioctl(fd, VIDIOC_QUERYCAP, &cap);
        } while (r < 0 && errno == EINTR);
        ::close(fd);
        if (r < 0) continue;
        const std::uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? cap.device_caps : cap.capabilities;
        const bool captures = (caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE)) != 0;
        const bool outputs = (caps & (V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_VIDEO_OUTPUT_MPLANE | V4L2_CAP_VIDEO_M2M |
                                      V4L2_CAP_VIDEO_M2M_MPLANE)) != 0;
        if (!captures || outputs) continue;
        const auto* card = reinterpret_cast<const char*>(cap.card);
        out.push_back({path, std::string(card, ::strnlen(card, sizeof cap.card))});
    }
    return out;
}

std::optional<CameraDevice> QtCameraSource::defaultDevice() {
    const auto d = QMediaDevices::defaultVideoInput();
    if (d.isNull()) return std::nullopt;
    return toDevice(d);
}

bool QtCameraSource::canOpen(const CameraDevice& device) {
    const auto node = deviceNode(device.uniqueID);
    if (!node) return true;
    const int fd = ::open(node->c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st {};
    const bool isDevice = ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
    ::close(fd);
    return isDevice;
}

std::variant<std::unique_ptr<CameraSession>, CameraFailure> QtCameraSource::openSession(const CameraDevice& device) {
    const auto qtDevice = findDevice(device.uniqueID);
    if (!qtDevice) return CameraFailure{CameraFailure::Kind::device, "The camera is no longer attached."};
    auto session = std::make_unique<QtCameraSession>(*qtDevice);
    if (auto failure = session->configurationFailure()) return *failure;
    return std::unique_ptr<CameraSession>(std::move(session));
}

}  // namespace tarnwick
