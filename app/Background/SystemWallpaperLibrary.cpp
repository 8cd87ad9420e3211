#include "Background/SystemWallpaperLibrary.h"

#include <sys/stat.h>

#include <QCollator>
#include <QString>
#include <algorithm>
#include <array>
#include <set>
#include <string_view>
#include <system_error>

#include "Background/MovieFile.h"

namespace tarnwick {
namespace fs = std::filesystem;

namespace {

QString qt(const fs::path& p) {
    return QString::fromStdString(p.string());
}

QString lowerExtension(const fs::path& file) {
    QString extension = qt(file.extension());
    if (extension.startsWith(QLatin1Char('.'))) extension.remove(0, 1);
    return extension.toLower();
}

bool isWallpaperExtension(const fs::path& file) {
    static const std::array<QString, 7> kExtensions{"heic", "jpg", "jpeg", "png", "mov", "mp4", "m4v"};
    return std::find(kExtensions.begin(), kExtensions.end(), lowerExtension(file)) != kExtensions.end();
}

bool isThumbnailName(const fs::path& file) {
    return qt(file.filename()).contains(QLatin1String("thumbnail"), Qt::CaseInsensitive);
}

// stat() follows links: a link to a picture is a picture, a link to a device
// or a FIFO is not.
bool isRegularFile(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isDirectory(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void walk(const fs::path& folder, bool recursive, int depth, int& budget, std::vector<fs::path>& out) {
    std::error_code ec;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (--budget < 0) return;
        const fs::path& p = it->path();
        if (isRegularFile(p)) {
            out.push_back(p);
        } else if (recursive && depth < SystemWallpaperLibrary::kMaxDepth && isDirectory(p)) {
            walk(p, recursive, depth + 1, budget, out);
        }
    }
}

}  // namespace

SystemWallpaperLibrary::Roots SystemWallpaperLibrary::systemRoots() {
    return {"/usr/share/backgrounds", "/usr/share/wallpapers"};
}

std::vector<fs::path> SystemWallpaperLibrary::files(const fs::path& folder, bool recursive) {
    std::vector<fs::path> out;
    int budget = kMaxEntries;
    walk(folder, recursive, 0, budget, out);
    return out;
}

std::optional<fs::path> SystemWallpaperLibrary::siblingThumbnail(const fs::path& file) {
    static const std::array<QString, 4> kExtensions{"png", "jpg", "jpeg", "heic"};
    std::error_code ec;
    fs::directory_iterator it(file.parent_path(), ec);
    int budget = kMaxEntries;
    for (; !ec && it != fs::directory_iterator() && --budget >= 0; it.increment(ec)) {
        const fs::path& p = it->path();
        const QString name = qt(p.filename());
        if (name.startsWith(QLatin1Char('.'))) continue;
        if (!name.toLower().contains(QLatin1String("thumbnail"))) continue;
        if (std::find(kExtensions.begin(), kExtensions.end(), lowerExtension(p)) == kExtensions.end()) continue;
        if (!isRegularFile(p)) continue;
        return p;
    }
    return std::nullopt;
}

std::string SystemWallpaperLibrary::cleanTitle(const fs::path& file) {
    std::string title = file.stem().string();
    for (std::string_view suffix : {" Landscape", " Portrait", " Light", " Dark"}) {
        if (title.size() >= suffix.size() && std::string_view(title).substr(title.size() - suffix.size()) == suffix)
            title.resize(title.size() - suffix.size());
    }
    return title;
}

std::vector<SystemWallpaperAsset> SystemWallpaperLibrary::assets(const Roots& roots) {
    std::set<std::string> seen;
    std::vector<SystemWallpaperAsset> list;
    auto take = [&](const fs::path& file, bool withThumbnail) {
        if (!isWallpaperExtension(file) || isThumbnailName(file)) return;
        // The same file through two links, or under both roots, is one asset.
        std::error_code ec;
        const fs::path real = fs::canonical(file, ec);
        if (ec || !seen.insert(real.string()).second) return;
        list.push_back(
            {cleanTitle(file), file, withThumbnail ? siblingThumbnail(file) : std::nullopt, conformsToMovie(file)});
    };
    // Desktops keep their pictures in a folder each under this root, so it is
    // walked as deeply as the videos' root.
    for (const fs::path& file : files(roots.desktopPictures, true)) take(file, false);
    for (const fs::path& file : files(roots.wallpaperVideos, true)) take(file, true);
    sort(list);
    return list;
}

void SystemWallpaperLibrary::sort(std::vector<SystemWallpaperAsset>& assets) {
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(assets.begin(), assets.end(), [&](const auto& a, const auto& b) {
        if (a.isVideo != b.isVideo) return a.isVideo;
        return collator.compare(QString::fromStdString(a.title), QString::fromStdString(b.title)) < 0;
    });
}

std::vector<SystemWallpaperAsset> SystemWallpaperLibrary::filtered(const std::vector<SystemWallpaperAsset>& assets,
                                                                   bool videos) {
    std::vector<SystemWallpaperAsset> out;
    std::copy_if(assets.begin(), assets.end(), std::back_inserter(out),
                 [videos](const auto& a) { return a.isVideo == videos; });
    return out;
}

}  // namespace tarnwick
