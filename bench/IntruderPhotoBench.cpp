// The failed-attempt photo encoder on a 12-megapixel camera JPEG, for both
// transports' budgets, against one plain full decode plus one JPEG encode of
// the same image. The encoder should cost at most three times that: it
// decodes once, at a reduced scale, and its encodings are of small pictures.

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QImageWriter>
#include <cstdint>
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

void encodeWithin(benchmark::State& state, IntruderPhotoEncoder::Limits limits, bool fits = true) {
    const auto& jpeg = cameraJpeg();
    std::size_t bytes = 0, tried = 0;
    for (auto _ : state) {
        IntruderPhotoEncoder::Trace trace;
        auto out = IntruderPhotoEncoder::encode(jpeg, limits, &trace);
        if (out.has_value() != fits) state.SkipWithError("unexpected outcome");
        bytes = out ? out->size() : 0;
        tried = trace.size();
        benchmark::DoNotOptimize(out);
    }
    state.counters["outBytes"] = static_cast<double>(bytes);
    state.counters["encodings"] = static_cast<double>(tried);
    state.counters["inBytes"] = static_cast<double>(jpeg.size());
}

void EncoderLocalNetwork(benchmark::State& state) {
    encodeWithin(state, {1'280, 163'840});
}
BENCHMARK(EncoderLocalNetwork)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void EncoderBluetooth(benchmark::State& state) {
    encodeWithin(state, {640, 49'152});
}
BENCHMARK(EncoderBluetooth)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The most work the encoder ever does: four sizes, sixteen encodings, no fit.
void EncoderNothingFits(benchmark::State& state) {
    encodeWithin(state, {1'280, 1}, false);
}
BENCHMARK(EncoderNothingFits)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The raw primitives: decode the whole picture, encode it once.
void DecodeAndEncodeOnce(benchmark::State& state) {
    const auto& jpeg = cameraJpeg();
    for (auto _ : state) {
        QImage image;
        image.loadFromData(jpeg.data(), static_cast<int>(jpeg.size()), "JPEG");
        QByteArray out;
        QBuffer buffer(&out);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "jpeg");
        writer.setQuality(72);
        writer.write(image);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(DecodeAndEncodeOnce)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);  // the image plugins are found through it
    benchmark::Initialize(&argc, argv);
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    bench::reportRatio(reporter, "EncoderLocalNetwork", "DecodeAndEncodeOnce", 3.0, true);
    bench::reportRatio(reporter, "EncoderBluetooth", "DecodeAndEncodeOnce", 3.0, true);
    bench::reportRatio(reporter, "EncoderNothingFits", "DecodeAndEncodeOnce", 3.0, true);
    benchmark::Shutdown();
    return bench::exitStatus();
}
