#include "Camera/IntruderPhotoEncoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPointer>
#include <QThreadPool>
#include <algorithm>
#include <cerrno>
#include <cmath>

namespace tarnwick {
namespace {

// `size` scaled so that its longer side is at most `longest` (never enlarged).
QSize fitted(QSize size, std::int64_t longest) {
    const std::int64_t w = size.width(), h = size.height();
    const std::int64_t side = std::max(w, h);
    if (side <= longest) return size;
    const auto scale = [&](std::int64_t v) {
        return static_cast<int>(std::max<std::int64_t>(1, (v * longest + side / 2) / side));
    };
    return {scale(w), scale(h)};
}

std::optional<QByteArray> jpeg(const QImage& image, double quality) {
    QByteArray out;
    QBuffer buffer(&out);
    if (!buffer.open(QIODevice::WriteOnly)) return std::nullopt;
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(static_cast<int>(std::lround(quality * 100)));
    if (!writer.write(image)) return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> IntruderPhotoEncoder::encode(const std::vector<std::uint8_t>& data,
                                                                      Limits limits, Trace* trace) {
    if (data.empty()) return std::nullopt;
    const QByteArray bytes =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size()));
    QBuffer input;
    input.setData(bytes);
    if (!input.open(QIODevice::ReadOnly)) return std::nullopt;
    QImageReader reader(&input);
    reader.setAutoTransform(true);
    if (!reader.canRead()) return std::nullopt;

    std::int64_t pixelSize = std::max<std::int64_t>(limits.maxPixelSize, smallestFirstSize);
    // The one decode, at the first size where the format can scale while it
    // decodes; the header's size is before the orientation is applied, which
    // leaves the longer side the same.
    const QSize stored = reader.size();
    if (stored.isValid()) reader.setScaledSize(fitted(stored, pixelSize));
    QImage decoded = reader.read();
    if (decoded.isNull()) return std::nullopt;
    if (!stored.isValid())
        decoded = decoded.scaled(fitted(decoded.size(), pixelSize), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);

    for (std::size_t step = 0; step < sizesTried; ++step) {
        const QSize size = fitted(decoded.size(), pixelSize);
        const QImage thumbnail =
            size == decoded.size() ? decoded : decoded.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        if (thumbnail.isNull()) return std::nullopt;
        for (const double quality : qualities) {
            if (trace) trace->emplace_back(pixelSize, quality);
            const auto encoded = jpeg(thumbnail, quality);
            if (!encoded) continue;
            if (encoded->size() <= limits.maxBytes) return std::vector<std::uint8_t>(encoded->begin(), encoded->end());
        }
        pixelSize = pixelSize * 3 / 4;
    }
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> IntruderPhotoEncoder::encodeFile(const std::filesystem::path& photo,
                                                                          Limits limits) {
    // Non-blocking, so that a pipe put in a photo's place cannot hold the
    // open; the type check then refuses it.
    const int fd = ::open(photo.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    std::vector<std::uint8_t> data;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= maxFileBytes;
    if (ok) {
        data.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (ok && got < data.size()) {
            const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // shrank meanwhile: what was read is what we have
            got += static_cast<std::size_t>(n);
        }
        data.resize(got);
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    return encode(data, limits);
}

void IntruderPhotoEncoder::encodeFileInBackground(QObject* context, std::filesystem::path photo, Limits limits,
                                                  std::function<void(std::optional<std::vector<std::uint8_t>>)> done) {
    QPointer<QObject> receiver(context);
    QThreadPool::globalInstance()->start([receiver, photo = std::move(photo), limits, done = std::move(done)] {
        auto result = encodeFile(photo, limits);
        // Through the application object, which outlives every worker; the
        // receiver is looked at only there, on the GUI thread.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [receiver, done, result = std::move(result)] {
                if (receiver) done(result);
            },
            Qt::QueuedConnection);
    });
}

}  // namespace tarnwick
