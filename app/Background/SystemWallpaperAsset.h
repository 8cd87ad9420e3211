#pragma once
// One of the system's own desktop pictures or wallpaper videos, as the picker
// offers it.

#include <filesystem>
#include <optional>
#include <string>

namespace tarnwick {

struct SystemWallpaperAsset {
    std::string title;                                  // shown under the tile (UTF-8)
    std::filesystem::path sourceURL;                    // the file imported when the tile is chosen
    std::optional<std::filesystem::path> thumbnailURL;  // a smaller picture for the tile
    bool isVideo = false;                               // decides the tab and the badge

    bool operator==(const SystemWallpaperAsset&) const = default;
};

}  // namespace tarnwick
