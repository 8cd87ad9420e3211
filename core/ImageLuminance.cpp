#include "ImageLuminance.h"

#include <algorithm>
#include <cmath>

namespace tarnwick::ImageLuminance {

double linearize(double channel) {
    return channel <= 0.03928 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

double relativeLuminance(double red, double green, double blue) {
    return 0.2126 * linearize(red) + 0.7152 * linearize(green) + 0.0722 * linearize(blue);
}

std::optional<double> average(std::span<const std::uint8_t> rgba, std::int64_t width, std::int64_t height,
                              std::int64_t bytesPerRow) {
    if (width <= 0 || height <= 0) return std::nullopt;
    // Dimensions come from decoded images; checked arithmetic keeps absurd ones from wrapping
    // into a "long enough" buffer and reading past its end.
    std::int64_t rowPixelBytes = 0, lastRowStart = 0, needed = 0;
    if (__builtin_mul_overflow(width, 4, &rowPixelBytes)) return std::nullopt;
    if (rowPixelBytes > bytesPerRow) return std::nullopt;
    if (__builtin_mul_overflow(bytesPerRow, height - 1, &lastRowStart)) return std::nullopt;
    if (__builtin_add_overflow(lastRowStart, rowPixelBytes, &needed)) return std::nullopt;
    if (static_cast<std::uint64_t>(needed) > rgba.size()) return std::nullopt;

    // Only 256 distinct channel values exist: linearise each once.
    double linear[256];
    for (int i = 0; i < 256; ++i) linear[i] = linearize(i / 255.0);

    double sum = 0;
    for (std::int64_t y = 0; y < height; ++y) {
        const std::uint8_t* row = rgba.data() + y * bytesPerRow;
        for (std::int64_t x = 0; x < width; ++x) {
            const std::uint8_t* p = row + 4 * x;
            sum += 0.2126 * linear[p[0]] + 0.7152 * linear[p[1]] + 0.0722 * linear[p[2]];
        }
    }
    return sum / (static_cast<double>(width) * static_cast<double>(height));
}

bool prefersDarkForeground(double luminance) {
    return luminance > lightBackgroundThreshold;
}

double contrastRatio(double luminance, double otherLuminance) {
    const auto [darker, lighter] = std::minmax(luminance, otherLuminance);
    return (lighter + 0.05) / (darker + 0.05);
}

}  // namespace tarnwick::ImageLuminance
