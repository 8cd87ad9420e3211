#include "Background/ImageFileReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <algorithm>
#include <cerrno>
#include <cmath>

#include "UniqueFd.h"

namespace tarnwick::ImageFileReader {
namespace {

// The whole file, when it is a regular file of at most kMaxFileBytes; else empty.
QByteArray readBounded(const std::filesystem::path& file) {
    const UniqueFd owned(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!owned) return {};
    const int fd = owned.get();
    QByteArray bytes;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= kMaxFileBytes) {
        bytes.resize(static_cast<qsizetype>(st.st_size));
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, static_cast<size_t>(bytes.size() - done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += n;
        }
        // A file that shrank while read decodes as far as it got.
        bytes.truncate(done);
    }
    return bytes;
}

void applyAllocationLimit() {
    // The limit is process-wide in Qt; one value serves every decoder here.
    static const bool applied = [] {
        QImageReader::setAllocationLimit(kAllocationLimitMB);
        return true;
    }();
    (void)applied;
}

}  // namespace

QImage read(const std::filesystem::path& file, QSize cover) {
    applyAllocationLimit();
    QByteArray bytes = readBounded(file);
    if (bytes.isEmpty()) return {};
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);

    const QSize declared = reader.size();
    if (declared.isValid()) {
        // Refused from the header alone: a small file may declare a huge picture.
        const double needed = double(declared.width()) * declared.height() * 4;
        if (declared.isEmpty() || needed > double(kAllocationLimitMB) * 1024 * 1024) return {};
        if (!cover.isEmpty()) {
            const double scale =
                std::max(double(cover.width()) / declared.width(), double(cover.height()) / declared.height());
            if (scale < 1)
                reader.setScaledSize(QSize(std::max(1, int(std::ceil(declared.width() * scale))),
                                           std::max(1, int(std::ceil(declared.height() * scale)))));
        }
    }
    QImage image = reader.read();
    if (image.isNull() || declared.isValid() || cover.isEmpty()) return image;
    // The format did not tell its size up front: scale after decoding.
    const QSize covering = image.size().scaled(cover, Qt::KeepAspectRatioByExpanding);
    if (covering.width() < image.width())
        image = image.scaled(covering, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return image;
}

}  // namespace tarnwick::ImageFileReader
