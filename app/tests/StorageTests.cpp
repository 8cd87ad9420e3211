#include <map>
#include <vector>

#include "Logging/AppLog.h"
#include "Storage/LegacyFaceData.h"
#include "Storage/LockState.h"
#include "Storage/SupportFolder.h"
#include "Storage/TarnwickData.h"
#include "TempDataHome.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using SupportFolderTest = test::TempDataHome;

TEST_F(SupportFolderTest, FollowsXdgDataHomeThenHome) {
    struct Case {
        const char* xdg;  // nullptr: unset
        fs::path expected;
    };
    const Case cases[] = {
        {"/srv/data", "/srv/data/app.tarnwick.Tarnwick"},
        {nullptr, root() / "home/.local/share/app.tarnwick.Tarnwick"},
        {"", root() / "home/.local/share/app.tarnwick.Tarnwick"},
        {"relative/data", root() / "home/.local/share/app.tarnwick.Tarnwick"},  // not absolute: ignored
    };
    for (const auto& c : cases) {
        if (c.xdg) {
            ::setenv("XDG_DATA_HOME", c.xdg, 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
        EXPECT_EQ(SupportFolder::path(), c.expected) << (c.xdg ? c.xdg : "(unset)");
    }
    EXPECT_EQ(SupportFolder::legacyPath(), root() / "home/.local/share/Tarnwick");
}

TEST_F(SupportFolderTest, CreatesMissingFoldersOwnerOnlyAndLeavesExistingOnes) {
    ::umask(0777);  // mkdir alone would give no permissions at all
    ASSERT_TRUE(SupportFolder::ensureExists());
    EXPECT_EQ(modeOf(dataHome()), 0700);
    EXPECT_EQ(modeOf(SupportFolder::path()), 0700);

    ::umask(022);
    const fs::path mine = root() / "existing";
    fs::create_directory(mine);
    fs::permissions(mine, fs::perms(0755));
    EXPECT_TRUE(SupportFolder::createFolder(mine / "a" / "b"));
    EXPECT_EQ(modeOf(mine), 0755);
    EXPECT_EQ(modeOf(mine / "a"), 0700);
    EXPECT_EQ(modeOf(mine / "a" / "b"), 0700);

    put(root() / "file", "x");
    EXPECT_FALSE(SupportFolder::createFolder(root() / "file"));
    EXPECT_FALSE(SupportFolder::createFolder(root() / "file" / "below"));
}

TEST_F(SupportFolderTest, MarkerIsCreatedEmptyReplacedAndClearedQuietly) {
    const fs::path marker = LockState::markerURL();
    EXPECT_EQ(marker, SupportFolder::path() / "locked");

    LockState::clear();  // nothing there: no error, nothing created
    EXPECT_FALSE(fs::exists(SupportFolder::path()));

    LockState::mark();  // no support folder yet
    ASSERT_TRUE(fs::is_regular_file(marker));
    EXPECT_EQ(fs::file_size(marker), 0u);

    put(marker, "stale");
    LockState::mark();
    LockState::mark();
    EXPECT_EQ(fs::file_size(marker), 0u);
    EXPECT_EQ(std::distance(fs::directory_iterator(SupportFolder::path()), {}), 1);  // no temporary left

    LockState::clear();
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(SupportFolderTest, EraseRemovesBothFoldersAndTheLogComesBack) {
    TarnwickData::eraseStoredFiles();  // neither folder present: nothing happens

    const fs::path folder = SupportFolder::path();
    put(folder / "password.json", "{}");
    put(folder / "failed-attempts" / "1.jpg", "jpeg");
    put(SupportFolder::legacyPath() / "Backgrounds" / "bg.png", "png");
    LockState::mark();
    AppLog::write("before");

    TarnwickData::eraseStoredFiles();
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(fs::exists(SupportFolder::legacyPath()));

    AppLog::write("deleteAppData: later step");
    EXPECT_EQ(modeOf(AppLog::fileURL()), 0600);
    EXPECT_TRUE(contents(AppLog::fileURL()).ends_with("] deleteAppData: later step\n"));
}

TEST_F(SupportFolderTest, EraseRemovesALinkInPlaceOfTheFolderButNotItsTarget) {
    const fs::path elsewhere = root() / "elsewhere";
    put(elsewhere / "keep.txt", "keep");
    fs::create_directories(dataHome());
    fs::create_directory_symlink(elsewhere, SupportFolder::path());

    TarnwickData::eraseStoredFiles();
    EXPECT_FALSE(fs::exists(fs::symlink_status(SupportFolder::path())));
    EXPECT_EQ(contents(elsewhere / "keep.txt"), "keep");
}

// ---- legacy face data -------------------------------------------------------

class FakeSecrets : public LegacySecretStore {
public:
    SecretDeleteStatus answer = SecretDeleteStatus::notFound;
    std::vector<std::pair<std::string, std::string>> calls;
    SecretDeleteStatus deleteGenericPassword(std::string_view service, std::string_view account) override {
        calls.emplace_back(service, account);
        return answer;
    }
};

class FakeDefaults : public LegacyDefaults {
public:
    std::map<std::string, std::string, std::less<>> strings;
    std::map<std::string, bool, std::less<>> bools;
    bool boolValue(std::string_view key) const override {
        auto it = bools.find(key);
        return it != bools.end() && it->second;
    }
    void setBool(std::string_view key, bool value) override { bools[std::string(key)] = value; }
    std::optional<std::string> stringValue(std::string_view key) const override {
        auto it = strings.find(key);
        return it == strings.end() ? std::nullopt : std::optional(it->second);
    }
    void setString(std::string_view key, std::string_view value) override {
        strings[std::string(key)] = std::string(value);
    }
    void removeValue(std::string_view key) override {
        if (auto it = strings.find(key); it != strings.end()) strings.erase(it);
        if (auto it = bools.find(key); it != bools.end()) bools.erase(it);
    }
};

using LegacyFaceDataTest = test::TempDataHome;

TEST_F(LegacyFaceDataTest, CleansUpOnceAndRetriesWhileTheSecretStoreFails) {
    struct Case {
        const char* name;
        SecretDeleteStatus answer;
        std::optional<std::string> chosenCamera;
        std::string expectedCamera;
        bool flagged;
        const char* logged;
    };
    const Case cases[] = {
        {"update from face unlock", SecretDeleteStatus::deleted, std::nullopt, "cam-face", true, "done"},
        {"no legacy item", SecretDeleteStatus::notFound, std::nullopt, "cam-face", true, "done"},
        {"camera already chosen", SecretDeleteStatus::deleted, "cam-mine", "cam-mine", true, "done"},
        {"secret store fails", SecretDeleteStatus::failed, std::nullopt, "cam-face", false,
         "keychain delete failed, will retry"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = SupportFolder::path();
        fs::remove_all(folder);
        put(folder / "face-profile.enc", "x");
        put(folder / "face-scans" / "1.bin", "x");
        put(folder / "ArcFace.mlmodelc" / "model", "x");
        put(folder / "password.json", "{}");

        FakeDefaults defaults;
        for (auto key : {"faceUnlockEnabled", "faceUnlockLiveness", "faceUnlockAutoScan", "faceUnlockKeepScans"}) {
            defaults.bools[key] = true;
        }
        defaults.strings["faceUnlockCameraID"] = "cam-face";
        if (c.chosenCamera) defaults.strings["failedAttemptCameraID"] = *c.chosenCamera;
        FakeSecrets secrets;
        secrets.answer = c.answer;

        LegacyFaceData::eraseIfNeeded(defaults, secrets);

        ASSERT_EQ(secrets.calls.size(), 1u);
        EXPECT_EQ(secrets.calls[0].first, "app.tarnwick.Tarnwick.face-unlock");
        EXPECT_EQ(secrets.calls[0].second, "embedding-key-v1");
        EXPECT_EQ(defaults.stringValue("failedAttemptCameraID"), c.expectedCamera);
        EXPECT_FALSE(defaults.stringValue("faceUnlockCameraID"));
        EXPECT_EQ(defaults.bools.size(), c.flagged ? 1u : 0u);  // only the flag may remain
        EXPECT_EQ(defaults.boolValue("legacyFaceDataErased"), c.flagged);
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), {}), 2);  // password.json and the log
        EXPECT_TRUE(contents(AppLog::fileURL()).ends_with(std::string("] legacy face data erase: ") + c.logged + "\n"));

        // The next launch runs again only when the flag was not set.
        LegacyFaceData::eraseIfNeeded(defaults, secrets);
        EXPECT_EQ(secrets.calls.size(), c.flagged ? 1u : 2u);
    }
}

}  // namespace
}  // namespace tarnwick
