#pragma once
// Shrinks a failed-attempt photo to a transport's budget before it goes to
// the phone: a fixed search over at most four sizes and four JPEG qualities,
// the first result that fits wins.
//
// The image is decoded once, straight to the first size where the format
// allows (a JPEG is decoded at a reduced scale), with its orientation
// applied; the smaller sizes are made from that first picture.
//
// No state: `encode` and `encodeFile` may run on any thread, and should not
// run on the GUI thread (a large photo takes a while).
// `encodeFileInBackground` runs `encodeFile` on a worker thread.

#include <QObject>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace tarnwick {

class IntruderPhotoEncoder {
public:
    struct Limits {
        std::int64_t maxPixelSize = 0;  // the longest side
        std::int64_t maxBytes = 0;      // a result of exactly this length fits
    };
    static constexpr std::array<double, 4> qualities{0.72, 0.58, 0.45, 0.34};
    static constexpr std::size_t sizesTried = 4;
    static constexpr std::int64_t smallestFirstSize = 64;
    // A photo file larger than this is not read.
    static constexpr std::size_t maxFileBytes = 64 * 1024 * 1024;

    // Every (longest side, quality) encoding tried, in order; for tests.
    using Trace = std::vector<std::pair<std::int64_t, double>>;

    // The JPEG, or nullopt when the data is no readable image or nothing fits.
    static std::optional<std::vector<std::uint8_t>> encode(const std::vector<std::uint8_t>& data, Limits limits,
                                                           Trace* trace = nullptr);
    // Reads the photo only from a regular file (never through a link, never
    // a device or a pipe), at most maxFileBytes, then encodes it.
    static std::optional<std::vector<std::uint8_t>> encodeFile(const std::filesystem::path& photo, Limits limits);
    // `done` runs on the GUI thread, and not at all once `context` is gone.
    static void encodeFileInBackground(QObject* context, std::filesystem::path photo, Limits limits,
                                       std::function<void(std::optional<std::vector<std::uint8_t>>)> done);
};

}  // namespace tarnwick
