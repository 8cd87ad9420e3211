// The failed-attempt photo encoder on a 12-megapixel camera JPEG, for both
// transports' budgets, against one plain full decode plus one JPEG encode of
// the same image. The encoder should cost at most three times that: it
// decodes once, at a reduced scale, and its encodings are of small pictures.

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QImageWriter>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <random>
#include <vector>

#include "BenchRatio.h"
#include "Camera/IntruderPhotoEncoder.h"

using namespace tarnwick;

namespace {

// A camera-like 4000 x 3000 picture: smooth light with sensor noise, so that
// the JPEG is as large and as slow to decode as a real photo.
const std::vector<std::uint8_t>& cameraJpeg() {
    static const std::vector<std::uint8_t> jpeg = [] {
        QImage image(4000, 3000, QImage::Format_RGB32);
        std::minstd_rand noise(12);
        for (int y = 0; y < image.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 0; x < image.width(); ++x) {
                const int n = static_cast<int>(noise() % 24) - 12;
                const auto c = [n](int v) { return std::clamp(v + n, 0, 255); };
                line[x] = qRgb(c(x * 255 / 4000), c(y * 255 / 3000), c(128 + ((x / 40 + y / 40) % 2) * 60));
            }
        }
        QByteArray out;
        QBuffer buffer(&out);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "jpeg");
        writer.setQuality(92);
        writer.write(image);
        return std::vector<std::uint8_t>(out.begin(), out.end());
    }();
    return jpeg;
}

// Qt's image code may spread a large picture's work over threads of its
// own: each side is counted in the CPU of the whole process.
bench::Measured encoderWithin(const std::string& name, IntruderPhotoEncoder::Limits limits, bool fits = true) {
    return {name,
            bench::eachIteration(
                [limits, fits] {
                    auto out = IntruderPhotoEncoder::encode(cameraJpeg(), limits);
                    if (out.has_value() != fits) {
                        std::fprintf(stderr, "intruder photo: %s: unexpected outcome\n", fits ? "no fit" : "a fit");
                        std::exit(1);
                    }
                    benchmark::DoNotOptimize(out);
                },
                bench::processSeconds),
            "process CPU per iteration"};
}

// The raw primitives: decode the whole picture, encode it once.
bench::Measured decodeAndEncodeOnce() {
    return {"DecodeAndEncodeOnce",
            bench::eachIteration(
                [] {
                    const auto& jpeg = cameraJpeg();
                    QImage image;
                    image.loadFromData(jpeg.data(), static_cast<int>(jpeg.size()), "JPEG");
                    QByteArray out;
                    QBuffer buffer(&out);
                    buffer.open(QIODevice::WriteOnly);
                    QImageWriter writer(&buffer, "jpeg");
                    writer.setQuality(72);
                    writer.write(image);
                    benchmark::DoNotOptimize(out);
                },
                bench::processSeconds),
            "process CPU per iteration"};
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);  // the image plugins are found through it
    std::printf("camera JPEG: %zu bytes\n", cameraJpeg().size());
    // Each side takes a good part of a second: a few rounds are plenty.
    constexpr int kRounds = 9;
    bench::interleavedRatio(encoderWithin("EncoderLocalNetwork", {1'280, 163'840}), decodeAndEncodeOnce(), 3.0, true,
                            kRounds);
    bench::interleavedRatio(encoderWithin("EncoderBluetooth", {640, 49'152}), decodeAndEncodeOnce(), 3.0, true, kRounds);
    // The most work the encoder ever does: four sizes, sixteen encodings, no fit.
    bench::interleavedRatio(encoderWithin("EncoderNothingFits", {1'280, 1}, false), decodeAndEncodeOnce(), 3.0, true,
                            kRounds);
    return bench::exitStatus();
}
