// The wallpaper picker with real widgets on the offscreen platform, and
// pictures of it (screenshots/) for review by eye.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>
#include <QTest>
#include <QTimer>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

#include "Background/SystemWallpaperLibrary.h"
#include "Background/BackgroundPlayer.h"
#include "HangingShare.h"
#include "Background/WallpaperPicker.h"
#include "Background/WallpaperTile.h"
#include "TempFolder.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

QApplication& app() {
    static QApplication* instance = [] {
        // As the program does (main.cpp).
        ::setenv("QT_MEDIA_BACKEND", "ffmpeg", 0);
        static int argc = 3;
        static char name[] = "background_tests";
        static char flag[] = "-platform";
        static char platform[] = "offscreen";
        static char* argv[] = {name, flag, platform, nullptr};
        return new QApplication(argc, argv);
    }();
    return *instance;
}

// A short Motion-JPEG AVI: 10 frames at 10 per second, each frame filled with
// the colour `colours` gives for its index. Enough for the media backend to
// open, seek and decode, without an encoder on the test machine.
std::string mjpegAvi(QSize size, const std::function<QColor(int)>& colours) {
    const int frames = 10;
    auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    auto chunk = [&](const std::string& id, std::string data) {
        if (data.size() % 2) data += '\0';
        return id + u32(std::uint32_t(data.size())) + data;
    };
    auto list = [&](const std::string& type, const std::string& data) { return chunk("LIST", type + data); };
    const auto w = std::uint32_t(size.width()), h = std::uint32_t(size.height());

    std::string movi, index;
    for (int i = 0; i < frames; ++i) {
        QImage image(size, QImage::Format_RGB32);
        image.fill(colours(i));
        QByteArray jpeg;
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "JPG", 90);
        index += "00dc" + u32(0x10) + u32(std::uint32_t(4 + movi.size())) + u32(std::uint32_t(jpeg.size()));
        movi += chunk("00dc", jpeg.toStdString());
    }
    const std::string avih = u32(100000) + u32(0) + u32(0) + u32(0x10) + u32(frames) + u32(0) + u32(1) +
                             u32(w * h * 3) + u32(w) + u32(h) + std::string(16, '\0');
    const std::string strh = std::string("vidsMJPG") + u32(0) + u16(0) + u16(0) + u32(0) + u32(1) + u32(10) + u32(0) +
                             u32(frames) + u32(w * h * 3) + u32(0xFFFFFFFFu) + u32(0) + u16(0) + u16(0) +
                             u16(std::uint16_t(w)) + u16(std::uint16_t(h));
    const std::string strf =
        u32(40) + u32(w) + u32(h) + u16(1) + u16(24) + "MJPG" + u32(w * h * 3) + std::string(16, '\0');
    const std::string body =
        "AVI " + list("hdrl", chunk("avih", avih) + list("strl", chunk("strh", strh) + chunk("strf", strf))) +
        list("movi", movi) + chunk("idx1", index);
    return "RIFF" + u32(std::uint32_t(body.size())) + body;
}

class PickerTest : public ::testing::Test {
protected:
    void SetUp() override { app(); }

    // A picture of a landscape in the given colours: sky, sun and hills.
    fs::path picture(const fs::path& relative, QColor sky, QColor land, QSize size = {640, 400}) {
        const fs::path p = root_ / relative;
        fs::create_directories(p.parent_path());
        QImage image(size, QImage::Format_RGB32);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        QLinearGradient gradient(0, 0, 0, size.height());
        gradient.setColorAt(0, sky.lighter(140));
        gradient.setColorAt(1, sky.darker(130));
        painter.fillRect(image.rect(), gradient);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(255, 236, 170));
        painter.drawEllipse(QPointF(size.width() * 0.72, size.height() * 0.3), size.height() * 0.1,
                            size.height() * 0.1);
        painter.setBrush(land);
        painter.drawEllipse(QRectF(-size.width() * 0.2, size.height() * 0.62, size.width() * 0.9, size.height() * 0.8));
        painter.setBrush(land.darker(125));
        painter.drawEllipse(QRectF(size.width() * 0.35, size.height() * 0.7, size.width() * 0.9, size.height() * 0.7));
        painter.end();
        EXPECT_TRUE(image.save(QString::fromStdString(p.string())));
        return p;
    }
    fs::path file(const fs::path& relative, const std::string& content = "x") {
        const fs::path p = root_ / relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << content;
        return p;
    }

    static std::vector<SystemWallpaperAsset> photos(int count) {
        std::vector<SystemWallpaperAsset> out;
        for (int i = 0; i < count; ++i)
            out.push_back({"Photo " + std::to_string(i), "/nonexistent/photo" + std::to_string(i) + ".png", {}, false});
        return out;
    }

    static bool allSettled(const WallpaperPicker& picker) {
        for (auto* tile : picker.tiles())
            if (!tile->isImageSettled()) return false;
        return true;
    }

    test::TempFolder folder_;
    const fs::path root_ = folder_.path();
};

TEST_F(PickerTest, TabsSplitPhotosAndVideosInRowsOfFour) {
    auto assets = photos(9);
    assets.insert(assets.begin(), {"Clip", "/nonexistent/clip.mov", {}, true});
    WallpaperPicker picker(assets, {});
    picker.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&picker));
    EXPECT_EQ(picker.size(), WallpaperPicker::kSize);
    EXPECT_EQ(picker.tabBar()->tabText(0), "Photos");
    EXPECT_EQ(picker.tabBar()->tabText(1), "Videos");
    EXPECT_EQ(picker.tab(), WallpaperPicker::Tab::photos);

    const auto tiles = picker.tiles();
    ASSERT_EQ(tiles.size(), 9u);
    std::map<int, std::vector<int>> rows;  // y in the document -> x of each tile
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        EXPECT_EQ(tiles[i]->asset().title, "Photo " + std::to_string(i));
        EXPECT_EQ(tiles[i]->size(), WallpaperTile::kSize);
        EXPECT_EQ(tiles[i]->badgeText(), "Image");
        const QPoint at = tiles[i]->mapTo(picker.scrollArea()->widget(), QPoint(0, 0));
        rows[at.y()].push_back(at.x());
    }
    ASSERT_EQ(rows.size(), 3u);
    std::vector<std::size_t> lengths;
    for (const auto& [y, xs] : rows) lengths.push_back(xs.size());
    EXPECT_EQ(lengths, (std::vector<std::size_t>{4, 4, 1}));
    EXPECT_EQ(rows.rbegin()->second.front(), rows.begin()->second.front()) << "the last row starts at the left";
    EXPECT_EQ(rows.begin()->second[1] - rows.begin()->second[0], WallpaperTile::kSize.width() + 12);

    picker.setTab(WallpaperPicker::Tab::videos);
    ASSERT_EQ(picker.tiles().size(), 1u);
    EXPECT_EQ(picker.tiles()[0]->badgeText(), "Video");
    EXPECT_EQ(picker.tiles()[0]->badgeRect(), QRect(8 + 148 - 6 - 42, 8 + 88 - 6 - 20, 42, 20));

    WallpaperPicker noVideos(photos(2), {});
    noVideos.setTab(WallpaperPicker::Tab::videos);
    EXPECT_TRUE(noVideos.tiles().empty());
    const auto labels = noVideos.scrollArea()->widget()->findChildren<QLabel*>();
    ASSERT_EQ(labels.size(), 1);
    EXPECT_EQ(labels[0]->text(), "No wallpapers found in this tab.");
}

TEST_F(PickerTest, PressingATileChoosesItOnceAndCancelChoosesNothing) {
    std::vector<SystemWallpaperAsset> chosen;
    WallpaperPicker picker(photos(3), [&](const SystemWallpaperAsset& a) { chosen.push_back(a); });
    picker.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&picker));
    const auto tiles = picker.tiles();
    QTest::mousePress(tiles[1], Qt::LeftButton);  // no release needed
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen[0].title, "Photo 1");
    EXPECT_FALSE(picker.isVisible());
    EXPECT_EQ(picker.result(), QDialog::Accepted);
    QTest::mousePress(tiles[2], Qt::LeftButton);
    EXPECT_EQ(chosen.size(), 1u) << "one choice per picker";

    WallpaperPicker cancelled(photos(3), [&](const SystemWallpaperAsset& a) { chosen.push_back(a); });
    cancelled.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&cancelled));
    auto* cancel = cancelled.findChild<QPushButton*>();
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->text(), "Cancel");
    QTest::mouseClick(cancel, Qt::LeftButton);
    EXPECT_FALSE(cancelled.isVisible());
    EXPECT_EQ(cancelled.result(), QDialog::Rejected);
    EXPECT_EQ(chosen.size(), 1u);
}

TEST_F(PickerTest, SwitchingTabsStartsTheGridAtTheTop) {
    auto assets = photos(30);
    assets.push_back({"Clip", "/nonexistent/clip.mov", {}, true});
    WallpaperPicker picker(assets, {});
    picker.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&picker));
    QScrollBar* bar = picker.scrollArea()->verticalScrollBar();
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar->maximum() > 0; }, 2000));
    bar->setValue(bar->maximum());
    picker.setTab(WallpaperPicker::Tab::videos);
    picker.setTab(WallpaperPicker::Tab::photos);
    QCoreApplication::processEvents();
    EXPECT_EQ(bar->value(), 0);
}

TEST_F(PickerTest, TilesShowTheThumbnailElseTheStillElseNothing) {
    const auto red = picture("red.png", Qt::red, Qt::red, {60, 40});
    const auto blue = picture("blue.png", Qt::blue, Qt::blue, {60, 40});
    const auto text = file("clip.mp4", "not a video");
    const auto notPicture = file("broken.png", "not a picture");
    const auto fifo = root_ / "pipe.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<SystemWallpaperAsset> assets = {
        {"thumbnail first", blue, red, false},         {"still", blue, std::nullopt, false},
        {"broken thumbnail", blue, notPicture, false}, {"fifo", fifo, std::nullopt, false},
        {"bad video", text, std::nullopt, true},       {"video thumbnail", text, red, true},
    };
    std::vector<SystemWallpaperAsset> photosTab(assets.begin(), assets.begin() + 4);
    std::vector<SystemWallpaperAsset> videosTab(assets.begin() + 4, assets.end());
    for (const auto& [tab, expectedColours] : std::vector<std::pair<WallpaperPicker::Tab, std::vector<QColor>>>{
             {WallpaperPicker::Tab::photos, {Qt::red, Qt::blue, Qt::blue, QColor()}},
             {WallpaperPicker::Tab::videos, {QColor(), Qt::red}}}) {
        WallpaperPicker picker(assets, {});
        picker.setTab(tab);
        ASSERT_TRUE(QTest::qWaitFor([&] { return allSettled(picker); }, 30000));
        const auto tiles = picker.tiles();
        ASSERT_EQ(tiles.size(), expectedColours.size());
        for (std::size_t i = 0; i < tiles.size(); ++i) {
            const QImage& image = tiles[i]->image();
            if (!expectedColours[i].isValid()) {
                EXPECT_TRUE(image.isNull()) << tiles[i]->asset().title;
                continue;
            }
            ASSERT_FALSE(image.isNull()) << tiles[i]->asset().title;
            // Sampled in the sky, clear of the sun and the hills.
            const QColor sample = image.pixelColor(image.width() / 10, image.height() / 10);
            EXPECT_EQ(sample.red() > sample.blue(), expectedColours[i] == QColor(Qt::red)) << tiles[i]->asset().title;
        }
    }
}

TEST_F(PickerTest, AVideoGivesItsPictureAtAFifthOfASecondMadeByItsPlayer) {
    // Red, then blue, then green from 0.2 s on.
    const auto video = file("clip.mov", mjpegAvi({640, 480}, [](int i) {
                                return i == 0 ? QColor(Qt::red) : i == 1 ? QColor(Qt::blue) : QColor(Qt::green);
                            }));
    const auto fifo = root_ / "pipe.mov";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", root_ / "zero.mov");

    struct Case {
        fs::path file;
        bool picture;
    };
    for (const auto& c : std::vector<Case>{{video, true},
                                           {fifo, false},
                                           {root_ / "zero.mov", false},
                                           {file("text.mov", "not a video"), false},
                                           {root_ / "missing.mov", false}}) {
        BackgroundPlayer::Options options;
        options.limits.deathsWithoutPicture = 1;
        BackgroundPlayer player({BackgroundPlayer::Kind::still, {c.file}, {296, 176}}, options);
        player.setWanted(this, true);
        ASSERT_TRUE(QTest::qWaitFor([&] { return player.state() != BackgroundPlayer::State::running; }, 15000))
            << c.file;
        ASSERT_EQ(player.state() == BackgroundPlayer::State::done, c.picture) << c.file;
        if (!c.picture) continue;
        const QImage& result = player.picture();
        EXPECT_EQ(result.size(), QSize(296, 176));  // the tile's picture area, filled
        const QColor centre = result.pixelColor(result.width() / 2, result.height() / 2);
        EXPECT_GT(centre.green(), 200) << centre.name().toStdString();
        EXPECT_LT(centre.red(), 60) << centre.name().toStdString();
        EXPECT_LT(centre.blue(), 60) << centre.name().toStdString();
    }
}

// Wallpapers on a share that stops answering: their tiles stay empty, and
// the window goes on answering all the while.
TEST_F(PickerTest, AShareThatHangsLeavesTilesEmptyAndTheWindowAnswering) {
    picture("served/Meadow.png", QColor(96, 160, 220), QColor(70, 140, 60));
    file("served/Rain.mov", mjpegAvi({160, 120}, [](int) { return QColor(Qt::green); }));
    test::HangingShare share;
    if (!share.mount(root_ / "served", root_ / "share")) GTEST_SKIP() << "FUSE cannot be mounted here";
    share.hangEverything();
    WallpaperPicker picker({{"Meadow", root_ / "share" / "Meadow.png", {}, false},
                            {"Rain", root_ / "share" / "Rain.mov", {}, true}},
                           {});
    picker.show();
    // The longest the GUI thread went without a turn while the tiles loaded.
    QElapsedTimer since;
    qint64 longest = 0;
    QTimer beat;
    QObject::connect(&beat, &QTimer::timeout, [&] {
        longest = std::max(longest, since.restart());
    });
    since.start();
    beat.start(5);
    const bool settled = QTest::qWaitFor([&] { return allSettled(picker); }, 40000);
    beat.stop();
    EXPECT_TRUE(settled) << "a tile waits for ever";
    EXPECT_LT(longest, 250) << "the window's longest wait, ms";
    for (auto* tile : picker.tiles()) EXPECT_TRUE(tile->image().isNull()) << tile->asset().title;
    share.release();
}

TEST_F(PickerTest, Screenshots) {
    picture("backgrounds/gnome/Meadow Landscape.png", QColor(96, 160, 220), QColor(70, 140, 60));
    picture("backgrounds/gnome/Dusk Dark.jpg", QColor(70, 40, 110), QColor(40, 30, 60));
    picture("backgrounds/gnome/Dawn Light.png", QColor(250, 180, 140), QColor(120, 150, 90));
    picture("backgrounds/Desert Portrait.jpg", QColor(230, 200, 150), QColor(200, 140, 80), {400, 640});
    picture("backgrounds/Glacier.png", QColor(200, 230, 245), QColor(235, 245, 250));
    picture("backgrounds/a wallpaper with a very long name indeed.png", QColor(30, 60, 90), QColor(20, 80, 70));
    file("wallpapers/Aurora/Aurora.mp4", "not really a video");
    picture("wallpapers/Aurora/aurora-thumbnail.png", QColor(10, 30, 50), QColor(40, 200, 140), {320, 200});
    file("wallpapers/Rain/Rain.mov",
         mjpegAvi({480, 270}, [](int i) { return QColor::fromHsv(200 + i * 4, 120, 150); }));
    file("wallpapers/Static/Static.mp4", "not really a video");
    const auto assets = SystemWallpaperLibrary::assets({root_ / "backgrounds", root_ / "wallpapers"});
    ASSERT_EQ(assets.size(), 9u);

    const fs::path folder = TARNWICK_SCREENSHOT_DIR;
    fs::create_directories(folder);
    WallpaperPicker picker(assets, {});
    picker.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&picker));
    for (const auto& [tab, name] : {std::pair{WallpaperPicker::Tab::photos, "wallpaper-picker-photos.png"},
                                    std::pair{WallpaperPicker::Tab::videos, "wallpaper-picker-videos.png"}}) {
        picker.setTab(tab);
        ASSERT_TRUE(QTest::qWaitFor([&] { return allSettled(picker); }, 15000));
        QCoreApplication::processEvents();
        const auto file = folder / name;
        ASSERT_TRUE(picker.grab().save(QString::fromStdString(file.string()), "PNG")) << file;
        EXPECT_EQ(QImage(QString::fromStdString(file.string())).size(), WallpaperPicker::kSize);
    }
}

}  // namespace
}  // namespace tarnwick
