#pragma once
// Relative luminance of colours and images (the WCAG 2 definition over sRGB channels), and
// whether a background is light enough to need dark text. Pure; callable from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tarnwick::ImageLuminance {

// Above this the lock screen switches to dark text; exactly at it, light text stays.
inline constexpr double lightBackgroundThreshold = 0.58;

// A channel value in 0...1 to its linear value.
double linearize(double channel);

// Three channel values in 0...1 to a luminance in 0...1.
double relativeLuminance(double red, double green, double blue);

// Mean luminance of an image buffer: 4 bytes per pixel (red, green, blue, then an ignored byte),
// rows `bytesPerRow` bytes apart, first row first; bytes past 4 × width in a row are padding.
// None for an empty image, rows narrower than their pixels, or a buffer too short for the last
// row's pixels (and for dimensions so large that the needed size cannot be represented).
std::optional<double> average(std::span<const std::uint8_t> rgba, std::int64_t width, std::int64_t height,
                              std::int64_t bytesPerRow);

bool prefersDarkForeground(double luminance);

// The WCAG 2 contrast ratio of two luminances, in either order: 1 (none) to 21 (black on white).
double contrastRatio(double luminance, double otherLuminance);

}  // namespace tarnwick::ImageLuminance
