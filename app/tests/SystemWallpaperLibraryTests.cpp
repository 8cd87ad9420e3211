#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QImage>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "Background/ImageFileReader.h"
#include "Background/MovieFile.h"
#include "Background/SystemWallpaperLibrary.h"
#include "TempFolder.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

class TempTree {
public:
    const fs::path& root() const { return folder_.path(); }
    fs::path file(const fs::path& relative, const std::string& content = "x") const {
        const fs::path p = root() / relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

private:
    test::TempFolder folder_;
};

TEST(SystemWallpaperLibrary, TitlesLoseTrailingOrientationAndAppearanceWordsOnce) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"Big Sur Landscape.heic", "Big Sur"},
        {"Tahoe Portrait.jpg", "Tahoe"},
        {"Sea Dark Light.png", "Sea"},                      // " Light" goes first, then " Dark"
        {"Sky Light Dark.png", "Sky Light"},                // " Dark" comes after " Light": only it goes
        {"Dune Landscape Portrait.png", "Dune Landscape"},  // " Landscape" was tested first
        {"Hill Portrait Landscape.png", "Hill"},
        {"Lake dark.jpg", "Lake dark"},                // case-sensitive
        {"Landscape.jpg", "Landscape"},                // needs the leading blank
        {"Stone Light.Dark.png", "Stone Light.Dark"},  // only the last extension goes
        {"/usr/share/backgrounds/gnome/adwaita-l.jpg", "adwaita-l"},
    };
    for (const auto& [file, title] : cases) EXPECT_EQ(SystemWallpaperLibrary::cleanTitle(file), title) << file;
}

TEST(SystemWallpaperLibrary, ListsRegularWallpaperFilesOnceVideosFirstThenByTitle) {
    TempTree tree;
    const fs::path pictures = tree.root() / "backgrounds";
    const fs::path videos = tree.root() / "wallpapers";
    tree.file("backgrounds/Mountain Landscape.jpg");
    tree.file("backgrounds/beta.png");
    tree.file("backgrounds/Alpha Dark.PNG");
    tree.file("backgrounds/Clip.mov");
    tree.file("backgrounds/Thumbnail of beta.png");
    tree.file("backgrounds/notes.txt");
    tree.file("backgrounds/gnome/River Portrait Light.jpg");
    tree.file("backgrounds/gnome/.hidden/Sea Dark Light.png");  // hidden folders count
    tree.file("backgrounds/gnome/Sky Light Dark.jpeg");
    ASSERT_EQ(::mkfifo((pictures / "pipe.png").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", pictures / "zero.jpg");
    fs::create_symlink(pictures / "missing.png", pictures / "dangling.png");
    tree.file("wallpapers/Aurora/Aurora.mp4");
    tree.file("wallpapers/Aurora/aurora-THUMBNAIL.jpg");
    tree.file("wallpapers/Lake/lake.jpg");
    tree.file("wallpapers/Lake/Lake Thumbnail.png");
    tree.file("wallpapers/deep/er/Zulu.m4v");
    tree.file("wallpapers/deep/er/thumbnail.txt");  // not a picture: no thumbnail
    // The same picture again, through a link and under the other root.
    fs::create_directories(videos / "dup");
    fs::create_symlink(pictures / "beta.png", videos / "dup" / "copy.png");

    const auto assets = SystemWallpaperLibrary::assets({pictures, videos});
    const std::vector<SystemWallpaperAsset> expected = {
        {"Aurora", videos / "Aurora/Aurora.mp4", videos / "Aurora/aurora-THUMBNAIL.jpg", true},
        {"Clip", pictures / "Clip.mov", std::nullopt, true},
        {"Zulu", videos / "deep/er/Zulu.m4v", std::nullopt, true},
        {"Alpha", pictures / "Alpha Dark.PNG", std::nullopt, false},
        {"beta", pictures / "beta.png", std::nullopt, false},
        {"lake", videos / "Lake/lake.jpg", videos / "Lake/Lake Thumbnail.png", false},
        {"Mountain", pictures / "Mountain Landscape.jpg", std::nullopt, false},
        {"River Portrait", pictures / "gnome/River Portrait Light.jpg", std::nullopt, false},
        {"Sea", pictures / "gnome/.hidden/Sea Dark Light.png", std::nullopt, false},
        {"Sky Light", pictures / "gnome/Sky Light Dark.jpeg", std::nullopt, false},
    };
    ASSERT_EQ(assets.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(assets[i].title, expected[i].title) << i;
        EXPECT_EQ(assets[i].sourceURL, expected[i].sourceURL) << i;
        EXPECT_EQ(assets[i].thumbnailURL, expected[i].thumbnailURL) << i;
        EXPECT_EQ(assets[i].isVideo, expected[i].isVideo) << i;
    }

    EXPECT_EQ(SystemWallpaperLibrary::filtered(assets, true),
              std::vector<SystemWallpaperAsset>(expected.begin(), expected.begin() + 3));
    EXPECT_TRUE(SystemWallpaperLibrary::assets({tree.root() / "none", tree.root() / "neither"}).empty());
}

TEST(SystemWallpaperLibrary, ALoopOfLinksEnds) {
    TempTree tree;
    tree.file("walls/a/Picture.png");
    fs::create_directory_symlink(tree.root() / "walls", tree.root() / "walls/a/loop");
    const auto assets = SystemWallpaperLibrary::assets({tree.root() / "walls", tree.root() / "walls"});
    ASSERT_EQ(assets.size(), 1u);
    EXPECT_EQ(assets[0].sourceURL, tree.root() / "walls/a/Picture.png");
}

TEST(MovieFile, VideoTypesAndTheThreeMovieExtensionsCount) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"a.mov", true},  {"b.M4V", true},  {"c.mp4", true}, {"d.webm", true},
        {"e.png", false}, {"f.jpg", false}, {"g", false},    {"h.txt", false},
    };
    for (const auto& [file, movie] : cases) EXPECT_EQ(conformsToMovie(file), movie) << file;
}

// The bytes of a PNG that declares a huge picture in its header; its pixel
// data is a token, since a reader must refuse it before decoding.
std::string pngDeclaring(std::uint32_t width, std::uint32_t height) {
    auto crc = [](const std::string& bytes) {
        std::uint32_t c = 0xFFFFFFFFu;
        for (unsigned char b : bytes) {
            c ^= b;
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
        return c ^ 0xFFFFFFFFu;
    };
    auto be32 = [](std::uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
    auto chunk = [&](const std::string& type, const std::string& data) {
        return be32(std::uint32_t(data.size())) + type + data + be32(crc(type + data));
    };
    const std::string header = be32(width) + be32(height) + std::string{8, 2, 0, 0, 0};
    const std::string idat{'\x78', '\x9c', '\x03', '\x00', '\x00', '\x00', '\x00', '\x01'};
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", idat) + chunk("IEND", "");
}

TEST(ImageFileReader, DecodesRegularPicturesAndRefusesEverythingElseWithoutHanging) {
    TempTree tree;
    QImage picture(400, 300, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    ASSERT_TRUE(picture.save(QString::fromStdString((tree.root() / "good.png").string())));
    fs::create_symlink(tree.root() / "good.png", tree.root() / "link.png");
    ASSERT_EQ(::mkfifo((tree.root() / "pipe.png").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", tree.root() / "zero.png");
    tree.file("text.png", "not a picture at all");
    tree.file("bomb.png", pngDeclaring(60000, 60000));
    tree.file("empty.png", "");
    // Sparse: large on paper, nothing on disk.
    ASSERT_EQ(::truncate(tree.file("huge.png").c_str(), ImageFileReader::kMaxFileBytes + 1), 0);

    struct Case {
        const char* file;
        QSize cover;
        QSize expected;  // invalid: refused
    };
    const std::vector<Case> cases = {
        {"good.png", {}, {400, 300}},
        {"good.png", {148, 88}, {148, 111}},   // covers 148 x 88, aspect kept
        {"good.png", {800, 800}, {400, 300}},  // never enlarged
        {"link.png", {}, {400, 300}},
        {"pipe.png", {}, {}},
        {"zero.png", {}, {}},
        {"text.png", {}, {}},
        {"bomb.png", {}, {}},
        {"bomb.png", {148, 88}, {}},
        {"empty.png", {}, {}},
        {"huge.png", {}, {}},
        {"missing.png", {}, {}},
        {"", {}, {}},
    };
    const auto start = std::chrono::steady_clock::now();
    for (const auto& c : cases) {
        const QImage image = ImageFileReader::read(tree.root() / c.file, c.cover);
        EXPECT_EQ(image.isNull() ? QSize() : image.size(), c.expected) << c.file << " " << c.cover.width();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace tarnwick
