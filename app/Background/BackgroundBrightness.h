#pragma once
// How bright a picture is: the mean relative luminance (0...1) of its pixels,
// measured on a copy no larger than 64 pixels on its longest side.

#include <QImage>
#include <filesystem>
#include <optional>

namespace tarnwick::BackgroundBrightness {

inline constexpr int kSampleSide = 64;

std::optional<double> averageLuminance(const QImage& image);
// Reads the file through the bounded picture reader, decoding at a small
// size where the format allows; none when it cannot be read as a picture.
std::optional<double> averageLuminance(const std::filesystem::path& file);

}  // namespace tarnwick::BackgroundBrightness
