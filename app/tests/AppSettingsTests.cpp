#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Settings/AppSettings.h"
#include "ShellTestSupport.h"
#include "Storage/SupportFolder.h"

namespace tarnwick {
namespace {

class AppSettingsTest : public test::ShellTest {
protected:
    Defaults& d() { return services->defaults(); }
    AppSettings& s() { return services->settings; }
    void putShortcutsData(const std::string& json) {
        d().setData("lockShortcuts", ByteVector(json.begin(), json.end()));
    }
    std::string storedShortcuts() {
        auto data = d().data("lockShortcuts");
        return data ? std::string(data->begin(), data->end()) : "";
    }
};

TEST_F(AppSettingsTest, EmptyDefaultsReadTheStatedFallbacks) {
    s().biometricAvailable = [] { return true; };
    EXPECT_EQ(s().lockTitle(), "Tarnwick");
    EXPECT_EQ(s().backgroundEffectKind(), BackgroundEffectKind::blur);
    EXPECT_DOUBLE_EQ(s().blurLevel(), 0.56);
    EXPECT_EQ(s().backgroundColorID(), "black");
    EXPECT_EQ(s().inputAppearanceMode(), InputAppearanceMode::automatic);
    EXPECT_FALSE(s().liquidGlassInputsEnabled());
    EXPECT_FALSE(s().capturePhotoOnFailure());
    EXPECT_EQ(s().maxFailedAttemptPhotos(), 20);
    EXPECT_TRUE(s().useTouchID()) << "follows availability while never chosen";
    EXPECT_FALSE(s().touchIDPromptOnLock());
    EXPECT_EQ(s().touchIDTriggerKey(), TouchIDTriggerKey::returnKey);
    EXPECT_EQ(s().unlockDisplayName(), std::nullopt);
    EXPECT_EQ(s().unlockStyle(), UnlockStyle::password);
    EXPECT_EQ(s().pinLength(), 4);
    EXPECT_TRUE(s().showsAgentCountInMenuBar());
    EXPECT_EQ(s().lockShortcuts(), (std::vector<LockShortcut>{{37, 0x1C0000, "L"}}));
    EXPECT_EQ(s().backgroundMediaDisplayName(), "No file");
    s().biometricAvailable = [] { return false; };
    EXPECT_FALSE(s().useTouchID());
}

TEST_F(AppSettingsTest, StoredValuesAreClampedAndOddValuesFallBack) {
    struct Case {
        const char* key;
        nlohmann::json stored;
        std::function<void()> check;
    };
    std::vector<Case> cases{
        {"blurLevel", 1.7, [&] { EXPECT_DOUBLE_EQ(s().blurLevel(), 1.0); }},
        {"blurLevel", -0.2, [&] { EXPECT_DOUBLE_EQ(s().blurLevel(), 0.0); }},
        {"blurLevel", "high", [&] { EXPECT_DOUBLE_EQ(s().blurLevel(), 0.0); }},
        {"maxFailedAttemptPhotos", 0, [&] { EXPECT_EQ(s().maxFailedAttemptPhotos(), 1); }},
        {"maxFailedAttemptPhotos", 500, [&] { EXPECT_EQ(s().maxFailedAttemptPhotos(), 100); }},
        {"unlockStyle", "PIN", [&] { EXPECT_EQ(s().unlockStyle(), UnlockStyle::password); }},
        {"unlockStyle", "pin", [&] { EXPECT_EQ(s().unlockStyle(), UnlockStyle::pin); }},
        {"pinLength", 5, [&] { EXPECT_EQ(s().pinLength(), 4); }},
        {"pinLength", 6, [&] { EXPECT_EQ(s().pinLength(), 6); }},
        {"backgroundEffectKind", "sparkles",
         [&] { EXPECT_EQ(s().backgroundEffectKind(), BackgroundEffectKind::blur); }},
        {"backgroundEffectKind", "media", [&] { EXPECT_EQ(s().backgroundEffectKind(), BackgroundEffectKind::media); }},
        {"inputAppearanceMode", "Dark", [&] { EXPECT_EQ(s().inputAppearanceMode(), InputAppearanceMode::automatic); }},
        {"touchIDTriggerKey", "space", [&] { EXPECT_EQ(s().touchIDTriggerKey(), TouchIDTriggerKey::space); }},
        {"touchIDTriggerKey", "enter", [&] { EXPECT_EQ(s().touchIDTriggerKey(), TouchIDTriggerKey::returnKey); }},
        {"menuBarShowsAgentCount", "no", [&] { EXPECT_TRUE(s().showsAgentCountInMenuBar()); }},
        {"menuBarShowsAgentCount", false, [&] { EXPECT_FALSE(s().showsAgentCountInMenuBar()); }},
        {"unlockDisplayName", "", [&] { EXPECT_EQ(s().unlockDisplayName(), std::nullopt); }},
    };
    for (auto& c : cases) {
        d().removeAll();
        d().setValue(c.key, c.stored);
        SCOPED_TRACE(std::string(c.key) + " = " + c.stored.dump());
        c.check();
    }
}

TEST_F(AppSettingsTest, WritesClampAndNormalise) {
    s().setBlurLevel(3);
    EXPECT_EQ(d().number("blurLevel"), 1.0);
    s().setMaxFailedAttemptPhotos(0);
    EXPECT_EQ(d().integer("maxFailedAttemptPhotos"), 1);
    s().setPinLength(5);
    EXPECT_EQ(d().integer("pinLength"), 4);

    s().setLockTitle("");
    EXPECT_EQ(d().string("lockTitle"), "Tarnwick");
    s().setLockTitle("  ");
    EXPECT_EQ(d().string("lockTitle"), "  ") << "stored untrimmed";
    EXPECT_EQ(s().displayTitle(), "Tarnwick");
    s().setLockTitle("\n Desk \t");
    EXPECT_EQ(s().displayTitle(), "Desk");

    s().setUnlockDisplayName("DP-1");
    EXPECT_EQ(s().unlockDisplayName(), "DP-1");
    s().setUnlockDisplayName("");
    EXPECT_FALSE(d().contains("unlockDisplayName"));
}

TEST_F(AppSettingsTest, ShortcutListFallsBackToTheOlderKeysThenTheDefault) {
    const LockShortcut older{12, 0, ""};
    for (const char* stored : {"[]", "not json", R"([{"keyCode":1,"modifiers":0}])"}) {
        d().removeAll();
        putShortcutsData(stored);
        EXPECT_EQ(s().lockShortcuts(), LockShortcut::defaultList()) << stored;
        d().setInteger("lockShortcutKeyCode", 12);
        EXPECT_EQ(s().lockShortcuts(), std::vector<LockShortcut>{older}) << stored;
    }
    d().setInteger("lockShortcutModifiers", 0x100000);
    d().setString("lockShortcutLabel", "Q");
    EXPECT_EQ(s().lockShortcuts(), (std::vector<LockShortcut>{{12, 0x100000, "Q"}}));
    putShortcutsData(
        R"([{"keyCode":12,"modifiers":1048576,"label":"Q"},{"label":"W","keyCode":13,"modifiers":1048576}])");
    EXPECT_EQ(s().lockShortcuts(), (std::vector<LockShortcut>{{12, 0x100000, "Q"}, {13, 0x100000, "W"}}));
}

TEST_F(AppSettingsTest, WritingShortcutsDropsEquivalentsAndNeverStoresAnEmptyList) {
    LockShortcut a{37, 0x1C0000, "L"};
    LockShortcut b{37, 0x1C0000 | 0x1, "l"};  // a bit outside the mask
    LockShortcut c{37, 0x100000, "L"};
    s().setLockShortcuts({a, b, c});
    EXPECT_EQ(s().lockShortcuts(), (std::vector<LockShortcut>{a, c}));
    s().setLockShortcuts({});
    EXPECT_EQ(s().lockShortcuts(), LockShortcut::defaultList());
    EXPECT_EQ(nlohmann::json::parse(storedShortcuts()),
              nlohmann::json::parse(R"([{"keyCode":37,"modifiers":1835008,"label":"L"}])"));
}

TEST_F(AppSettingsTest, SwatchesAndAutomaticForeground) {
    EXPECT_EQ(LockBackgroundSwatch::swatch("navy").title, "Navy");
    EXPECT_EQ(LockBackgroundSwatch::swatch("Navy").id, "black");
    for (const auto& sw : LockBackgroundSwatch::all()) {
        std::string id = sw.title;
        id[0] = static_cast<char>(std::tolower(id[0]));
        EXPECT_EQ(sw.id, id);
    }

    s().setBackgroundEffectKind(BackgroundEffectKind::blur);
    EXPECT_EQ(s().autoInputAppearance(0.9), LockForegroundAppearance::dark);
    EXPECT_EQ(s().autoInputAppearance(0.58), LockForegroundAppearance::light);
    EXPECT_EQ(s().autoInputAppearance(std::nullopt), LockForegroundAppearance::light);
    s().setBackgroundEffectKind(BackgroundEffectKind::color);
    s().setBackgroundColorID("white");
    EXPECT_EQ(s().autoInputAppearance(0.0), LockForegroundAppearance::dark);
    s().setBackgroundColorID("slate");
    EXPECT_EQ(s().autoInputAppearance(1.0), LockForegroundAppearance::light);
    s().setBackgroundEffectKind(BackgroundEffectKind::media);
    d().setNumber("backgroundMediaBrightness", -1);
    EXPECT_EQ(s().autoInputAppearance(1.0), LockForegroundAppearance::light);
    d().setNumber("backgroundMediaBrightness", 0.7);
    EXPECT_EQ(s().autoInputAppearance(0.0), LockForegroundAppearance::dark);
}

TEST_F(AppSettingsTest, BackgroundMediaIsACopyInTheSupportFolderThatOutlivesTheOriginal) {
    auto picture = root() / "pics" / "Dune.png";
    put(picture, "not really a png");
    s().averageLuminance = [](const std::filesystem::path&) { return 0.75; };
    s().storeBackgroundMedia(picture);
    s().averageLuminance = nullptr;
    auto copy = s().backgroundMediaURL();
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(copy->parent_path(), AppSettings::backgroundsFolder());
    EXPECT_EQ(copy->extension(), ".png");
    EXPECT_EQ(contents(*copy), "not really a png");
    EXPECT_EQ(modeOf(*copy), 0600u);
    EXPECT_EQ(s().backgroundMediaKind(), BackgroundMediaKind::image);
    EXPECT_EQ(s().backgroundMediaDisplayName(), "Dune.png");
    EXPECT_EQ(d().number("backgroundMediaBrightness"), 0.75);

    std::filesystem::remove(picture);
    EXPECT_EQ(s().backgroundMediaURL(), copy) << "a moved or deleted original keeps the background";
    auto access = s().beginBackgroundMediaAccess();
    ASSERT_NE(access, nullptr);
    EXPECT_TRUE(access->started());

    // A second import replaces our copy.
    put(picture, "second");
    s().storeBackgroundMedia(picture);
    EXPECT_FALSE(std::filesystem::exists(*copy));
    copy = s().backgroundMediaURL();
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(contents(*copy), "second");

    // The setting names the file without looking at it: only the lock's
    // player finds it gone.
    std::filesystem::remove(*copy);
    EXPECT_EQ(s().backgroundMediaURL(), copy);
    EXPECT_EQ(s().backgroundMediaDisplayName(), "Dune.png") << "the stored name outlives the file";
    access = s().beginBackgroundMediaAccess();
    ASSERT_NE(access, nullptr);
    EXPECT_EQ(access->url(), *copy);
    d().setData("backgroundMediaBookmark", ByteVector{'r', 'e', 'l'});
    EXPECT_EQ(s().beginBackgroundMediaAccess(), nullptr);
    EXPECT_EQ(countLog("background media bookmark did not resolve"), 1);

    d().setString("backgroundMediaDisplayName", "");
    EXPECT_EQ(s().backgroundMediaDisplayName(), "");
    s().clearBackgroundMedia();
    for (const char* key :
         {"backgroundMediaBookmark", "backgroundMediaKind", "backgroundMediaDisplayName", "backgroundMediaBrightness"})
        EXPECT_FALSE(d().contains(key)) << key;
    EXPECT_EQ(s().backgroundMediaDisplayName(), "No file");
}

TEST_F(AppSettingsTest, OnlyABoundedRegularFileIsImported) {
    auto fifo = root() / "pipe.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto huge = root() / "huge.mp4";
    put(huge, "");
    std::filesystem::resize_file(huge, AppSettings::kMaxBackgroundMediaBytes + 1);  // sparse: costs nothing
    auto folder = root() / "folder.png";
    std::filesystem::create_directories(folder);
    for (const auto& bad : {fifo, huge, folder, root() / "missing.png"}) {
        SCOPED_TRACE(bad.filename().string());
        EXPECT_THROW(s().storeBackgroundMedia(bad), std::runtime_error);
        EXPECT_FALSE(d().contains("backgroundMediaBookmark"));
    }
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_empty(AppSettings::backgroundsFolder(), ec) || ec) << "no partial copy left";
}

// The settings window going (the app quitting) stops a copy under way: the
// quit does not wait for the rest of a large file, and no part of it is left.
TEST_F(AppSettingsTest, AStoppedImportEndsAndLeavesNoCopy) {
    auto movie = root() / "movie.mp4";
    put(movie, "");
    std::filesystem::resize_file(movie, std::uintmax_t{64} << 20);  // sparse: costs nothing to make
    std::stop_source stop;
    const auto prepare = s().backgroundMediaPreparer(stop.get_token());
    stop.request_stop();
    EXPECT_THROW(prepare(movie), std::runtime_error);
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_empty(AppSettings::backgroundsFolder(), ec) || ec) << "no partial copy left";
    // Not stopped, the same import goes through.
    EXPECT_NO_THROW(s().adoptBackgroundMedia(s().backgroundMediaPreparer()(movie)));
    EXPECT_EQ(s().backgroundMediaKind(), BackgroundMediaKind::video);
}

TEST_F(AppSettingsTest, ClearingLeavesAStoredPathOutsideOurFolderAlone) {
    auto mine = root() / "pics" / "mine.jpg";
    put(mine, "y");
    const auto s8 = mine.string();
    d().setData("backgroundMediaBookmark", ByteVector(s8.begin(), s8.end()));
    EXPECT_EQ(s().backgroundMediaURL(), mine);
    s().clearBackgroundMedia();
    EXPECT_TRUE(std::filesystem::exists(mine));
    EXPECT_FALSE(d().contains("backgroundMediaBookmark"));

    // A link in our backgrounds folder that leads to the user's file: the
    // link's real path lies outside, so nothing is deleted.
    std::filesystem::create_directories(AppSettings::backgroundsFolder());
    auto link = AppSettings::backgroundsFolder() / "link.jpg";
    std::filesystem::create_symlink(mine, link);
    const auto l8 = link.string();
    d().setData("backgroundMediaBookmark", ByteVector(l8.begin(), l8.end()));
    s().clearBackgroundMedia();
    EXPECT_TRUE(std::filesystem::exists(mine));
}

TEST_F(AppSettingsTest, ADynamicDesktopWithoutThumbnailIsRefusedWhateverTheCase) {
    auto file = root() / "Sky.MADESKTOP";
    put(file, "{}");
    EXPECT_THROW(s().storeBackgroundMedia(file), BackgroundMediaError);
    EXPECT_FALSE(d().contains("backgroundMediaBookmark"));

    auto thumb = root() / "sky-thumb.jpg";
    put(thumb, "jpeg");
    s().madeDesktopThumbnail = [&](const std::filesystem::path&) { return std::optional(thumb); };
    s().storeBackgroundMedia(file);
    s().madeDesktopThumbnail = nullptr;
    auto copy = s().backgroundMediaURL();
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(contents(*copy), "jpeg");
    EXPECT_EQ(s().backgroundMediaDisplayName(), "Sky");
    EXPECT_EQ(d().number("backgroundMediaBrightness"), -1);
}

TEST_F(AppSettingsTest, OnlyALegacyCopyReallyInsideTheLegacyFolderIsDeleted) {
    auto legacyFolder = SupportFolder::legacyPath() / "Backgrounds";
    auto inside = legacyFolder / "old.jpg";
    auto outside = root() / "mine.jpg";
    put(inside, "x");
    put(outside, "y");

    d().setString("backgroundMediaPath", outside.string());
    EXPECT_EQ(s().backgroundMediaURL(), outside);
    s().clearBackgroundMedia();
    EXPECT_TRUE(std::filesystem::exists(outside));
    EXPECT_FALSE(d().contains("backgroundMediaPath"));

    d().setString("backgroundMediaPath", inside.string());
    s().clearBackgroundMedia();
    EXPECT_FALSE(std::filesystem::exists(inside));

    // The legacy folder replaced by a link to a folder of the user's: the
    // stored path looks inside, the real one is not.
    std::filesystem::remove_all(legacyFolder);
    auto elsewhere = root() / "elsewhere";
    put(elsewhere / "old.jpg", "z");
    std::filesystem::create_directory_symlink(elsewhere, legacyFolder);
    d().setString("backgroundMediaPath", inside.string());
    s().clearBackgroundMedia();
    EXPECT_TRUE(std::filesystem::exists(elsewhere / "old.jpg"));
}

TEST_F(AppSettingsTest, LaunchAtLoginRegistersOnlyWhenNeededAndPassesFailuresOn) {
    auto& item = services->memoryLoginItem();
    item = MemoryLoginItem{};
    s().setLaunchAtLoginEnabled(true);
    s().setLaunchAtLoginEnabled(true);
    EXPECT_EQ(item.registers, 1);
    s().setLaunchAtLoginEnabled(false);
    s().setLaunchAtLoginEnabled(false);
    EXPECT_EQ(item.unregisters, 1);
    item.failNext = true;
    EXPECT_THROW(s().setLaunchAtLoginEnabled(true), std::runtime_error);
}

TEST_F(AppSettingsTest, EraseForUninstallForgetsEverySetting) {
    s().setLockTitle("Desk");
    d().setBool("clearClipboardOnLock", true);
    s().eraseForUninstall();
    EXPECT_FALSE(d().contains("lockTitle"));
    EXPECT_FALSE(d().contains("clearClipboardOnLock"));
}

}  // namespace
}  // namespace tarnwick
