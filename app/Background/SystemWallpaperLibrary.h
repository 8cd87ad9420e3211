#pragma once
// Finds the system's own desktop pictures and wallpaper videos.
//
// Two roots are listed, each depth-first in the file system's order: desktop
// pictures (the files themselves are the assets) and wallpaper videos (each
// asset also takes a thumbnail lying in its own folder). Only regular files
// count (a symbolic link counts when it leads to one); FIFOs, devices and
// anything that cannot be examined are left out silently. A file reached twice
// (through links, or under both roots) is listed once. Missing or unreadable
// folders contribute nothing; nothing is ever reported as an error.
//
// Stateless: every call lists the folders anew. Thread-safe, and meant to run
// off the GUI thread since it walks folders.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Background/SystemWallpaperAsset.h"

namespace tarnwick {

class SystemWallpaperLibrary {
public:
    struct Roots {
        std::filesystem::path desktopPictures;
        std::filesystem::path wallpaperVideos;
    };
    // /usr/share/backgrounds and /usr/share/wallpapers.
    static Roots systemRoots();

    // Videos first, each group by title (localized, case-insensitive); equal
    // titles keep the order they were found in.
    static std::vector<SystemWallpaperAsset> assets(const Roots& roots = systemRoots());

    // The file name without its extension, less the trailing words
    // " Landscape", " Portrait", " Light", " Dark", each removed at most once
    // and in that order.
    static std::string cleanTitle(const std::filesystem::path& file);

    // The assets of one tab of the picker, in library order.
    static std::vector<SystemWallpaperAsset> filtered(const std::vector<SystemWallpaperAsset>& assets, bool videos);

    // Bounds on one walk, so that a deep or looping tree of links ends.
    static constexpr int kMaxDepth = 8;
    static constexpr int kMaxEntries = 20000;

private:
    static std::vector<std::filesystem::path> files(const std::filesystem::path& folder, bool recursive);
    static std::optional<std::filesystem::path> siblingThumbnail(const std::filesystem::path& file);
    static void sort(std::vector<SystemWallpaperAsset>& assets);
};

}  // namespace tarnwick
