#pragma once
// How much fine detail a picture carries, for the tests that check that the
// lock's background hides what the screen showed: small text and thin lines
// live in the finest scale, which a blur removes and a sharp copy keeps.

#include <QImage>
#include <QRect>
#include <algorithm>
#include <cmath>
#include <vector>

namespace tarnwick::test {

// The mean distance, in grey levels, of each pixel of `area` from the mean of
// its 3 × 3 neighbourhood: 0 for a smooth picture, tens for sharp text.
inline double fineDetail(const QImage& image, const QRect& area) {
    const QRect inner = area.adjusted(1, 1, -1, -1).intersected(image.rect().adjusted(1, 1, -1, -1));
    if (inner.isEmpty()) return 0;
    double sum = 0;
    for (int y = inner.top(); y <= inner.bottom(); ++y) {
        for (int x = inner.left(); x <= inner.right(); ++x) {
            double around = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) around += qGray(image.pixel(x + dx, y + dy));
            sum += std::abs(qGray(image.pixel(x, y)) - around / 9);
        }
    }
    return sum / (double(inner.width()) * inner.height());
}

// A plainly blurred grey copy: three passes of a box of `radius` pixels each
// way, close to a Gaussian blur; edges repeat their last pixel.
inline QImage plainlyBlurred(const QImage& image, int radius) {
    const int w = image.width(), h = image.height();
    std::vector<double> grey(std::size_t(w) * h), line;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) grey[std::size_t(y) * w + x] = qGray(image.pixel(x, y));
    const auto pass = [&](int count, int lines, auto at) {
        for (int l = 0; l < lines; ++l) {
            line.assign(std::size_t(count), 0);
            for (int i = 0; i < count; ++i) {
                double sum = 0;
                for (int k = -radius; k <= radius; ++k) sum += at(l, std::clamp(i + k, 0, count - 1));
                line[std::size_t(i)] = sum / (2 * radius + 1);
            }
            for (int i = 0; i < count; ++i) at(l, i) = line[std::size_t(i)];
        }
    };
    for (int round = 0; round < 3; ++round) {
        pass(w, h, [&](int y, int x) -> double& { return grey[std::size_t(y) * w + x]; });
        pass(h, w, [&](int x, int y) -> double& { return grey[std::size_t(y) * w + x]; });
    }
    QImage out(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const int g = int(std::lround(grey[std::size_t(y) * w + x]));
            out.setPixel(x, y, qRgb(g, g, g));
        }
    }
    return out;
}

}  // namespace tarnwick::test
