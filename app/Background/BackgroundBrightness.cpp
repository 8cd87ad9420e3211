#include "Background/BackgroundBrightness.h"

#include <QPainter>

#include "Background/ImageFileReader.h"
#include "ImageLuminance.h"

namespace tarnwick::BackgroundBrightness {

std::optional<double> averageLuminance(const QImage& image) {
    if (image.width() < 1 || image.height() < 1) return std::nullopt;
    // Drawn over black and read as red, green, blue and an ignored byte.
    QImage rgb(image.size(), QImage::Format_RGBX8888);
    rgb.fill(Qt::black);
    {
        QPainter p(&rgb);
        p.drawImage(0, 0, image);
    }
    return ImageLuminance::average(std::span(rgb.constBits(), std::size_t(rgb.sizeInBytes())), rgb.width(),
                                   rgb.height(), rgb.bytesPerLine());
}

std::optional<double> averageLuminance(const std::filesystem::path& file) {
    QImage image = ImageFileReader::read(file, QSize(kSampleSide, kSampleSide));
    if (image.isNull()) return std::nullopt;
    if (image.width() > kSampleSide || image.height() > kSampleSide)
        image = image.scaled(kSampleSide, kSampleSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return averageLuminance(image);
}

}  // namespace tarnwick::BackgroundBrightness
