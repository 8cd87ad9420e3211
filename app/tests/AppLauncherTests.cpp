#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QIcon>
#include <QImage>
#include <QSignalSpy>
#include <QTest>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "Controls/AppLauncher.h"
#include "Controls/DesktopEntry.h"
#include "Controls/LauncherLogic.h"
#include "TempDataHome.h"
#include "memory/MemoryDefaults.h"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;
using Args = std::optional<std::vector<std::string>>;

TEST(ExecLine, BecomesAnArgumentVectorWithoutFieldCodes) {
    struct Case {
        std::string exec;
        Args args;
    } cases[] = {
        {"app %U", std::vector<std::string>{"app"}},
        {"\"/opt/My App/bin/app\" --new-window %u", std::vector<std::string>{"/opt/My App/bin/app", "--new-window"}},
        {R"(sh -c "echo \"\$HOME\" \\ \`x\`")", std::vector<std::string>{"sh", "-c", "echo \"$HOME\" \\ `x`"}},
        {"app %i --name=%c %k 100%% \"\"",
         std::vector<std::string>{"app", "--icon", "tw-icon", "--name=Term", "/apps/t.desktop", "100%", ""}},
        {"app --file=%f   %F %d %D %n %N %v %m", std::vector<std::string>{"app", "--file="}},
        {"app ; rm -rf ~ $(id) `id` | cat",
         std::vector<std::string>{"app", ";", "rm", "-rf", "~", "$(id)", "`id`", "|", "cat"}},
        {"app \"unterminated", std::nullopt},
        {"app %z", std::nullopt},
        {"app %", std::nullopt},
        {"%U", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseExec(c.exec, "tw-icon", "Term", "/apps/t.desktop"), c.args) << c.exec;
}

TEST(LauncherFirstRun, TakesFavouritesOrTheFallbackListInstalledOnly) {
    const std::string own = AppLauncher::kOwnId;
    const auto& fallback = LauncherLogic::fallbackIds();
    auto installedExcept = [](std::set<std::string> missing) {
        return [missing](const std::string& id) { return !missing.contains(id); };
    };
    std::vector<std::string> twelve;
    for (int i = 0; i < 12; ++i) twelve.push_back("app" + std::to_string(i) + ".desktop");
    auto withDuplicate = twelve;
    withDuplicate.insert(withDuplicate.begin() + 1, "app0.desktop");

    EXPECT_EQ(LauncherLogic::defaultApps(withDuplicate, installedExcept({}), own),
              std::vector<std::string>(twelve.begin(), twelve.begin() + 8));
    // Only ourselves and missing apps: the fallback list's installed ones.
    EXPECT_EQ(LauncherLogic::defaultApps({own, "gone.desktop"}, installedExcept({"gone.desktop", fallback[1]}), own),
              (std::vector<std::string>{fallback[0], fallback[2], fallback[3], fallback[4], fallback[5]}));
    EXPECT_EQ(LauncherLogic::defaultApps({}, installedExcept({fallback[0], fallback[3]}), own),
              (std::vector<std::string>{fallback[1], fallback[2], fallback[4], fallback[5]}));
    EXPECT_TRUE(LauncherLogic::defaultApps(
                    {}, [](const std::string&) { return false; }, own)
                    .empty());
}

class AppLauncherTest : public TempDataHome {
protected:
    void SetUp() override {
        TempDataHome::SetUp();
        if (const char* v = ::getenv("XDG_DATA_DIRS")) savedDirs_ = v;
        system_ = root() / "system";
        ::setenv("XDG_DATA_DIRS", system_.c_str(), 1);
        savedThemePaths_ = QIcon::themeSearchPaths();
        savedTheme_ = QIcon::themeName();
        QIcon::setThemeSearchPaths({QString::fromStdString((system_ / "icons").string())});
        QIcon::setThemeName("hicolor");
        put(system_ / "icons/hicolor/index.theme",
            "[Icon Theme]\nName=Hicolor\nDirectories=48x48/apps,128x128/apps\n\n[48x48/apps]\nSize=48\nType=Fixed\n\n"
            "[128x128/apps]\nSize=128\nType=Fixed\n");
        icon("tw-plain", false);
        icon("tw-noise", true);
        tool_ = root() / "bin" / "record-args";
        put(tool_, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + (root() / "argv").string() +
                       ".tmp\"\nmv \"" + (root() / "argv").string() + ".tmp\" \"" + (root() / "argv").string() +
                       "\"\n");
        ::chmod(tool_.c_str(), 0755);
    }
    void TearDown() override {
        if (savedDirs_)
            ::setenv("XDG_DATA_DIRS", savedDirs_->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_DIRS");
        QIcon::setThemeSearchPaths(savedThemePaths_);
        QIcon::setThemeName(savedTheme_);
        TempDataHome::TearDown();
    }

    void icon(const std::string& name, bool noisy) {
        // Noise does not compress: drawn at 120 pixels it is over the cap.
        const int size = noisy ? 128 : 48;
        QImage image(size, size, QImage::Format_ARGB32);
        std::mt19937 random(7);
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x)
                image.setPixel(x, y, noisy ? static_cast<QRgb>(random()) : qRgba(x * 5, y * 5, 128, 255));
        const auto folder = system_ / "icons/hicolor" / (noisy ? "128x128/apps" : "48x48/apps");
        fs::create_directories(folder);
        ASSERT_TRUE(image.save(QString::fromStdString((folder / (name + ".png")).string())));
    }
    fs::path entry(const fs::path& folder, const std::string& id, const std::string& name, const std::string& iconName,
                   const std::string& exec, const std::string& extra = "") {
        auto path = folder / "applications" / id;
        put(path, "[Desktop Entry]\nType=Application\nName=" + name + "\nName[de]=Anders\nIcon=" + iconName +
                      "\nExec=" + exec + "\n" + extra + "\n[Desktop Action new]\nName=Other\nExec=other\n");
        return path;
    }
    // A launcher once its list has been looked up, off the GUI thread.
    std::unique_ptr<AppLauncher> make(std::optional<std::vector<std::string>> favourites = std::nullopt) {
        auto launcher = std::make_unique<AppLauncher>(defaults, [favourites](int) { return favourites; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return launcher->isLookedUp(); }, 5000));
        return launcher;
    }
    std::vector<std::string> ids(const AppLauncher& l) {
        std::vector<std::string> out;
        for (const auto& a : l.apps()) out.push_back(a.id);
        return out;
    }
    std::optional<std::vector<std::string>> stored() {
        auto v = defaults.value(AppLauncher::kAppsKey);
        if (!v) return std::nullopt;
        return v->get<std::vector<std::string>>();
    }

    MemoryDefaults defaults;
    fs::path system_;
    fs::path tool_;
    std::optional<std::string> savedDirs_;
    QStringList savedThemePaths_;
    QString savedTheme_;
};

TEST_F(AppLauncherTest, FindsEntriesByIdTheUsersFirst) {
    entry(system_, "tw.term.desktop", "System Term", "tw-plain", "term");
    entry(dataHome(), "tw.term.desktop", "My Term", "tw-plain", "term");
    put(system_ / "applications/vendor/editor.desktop", "[Desktop Entry]\nType=Application\nName=Ed\nExec=ed\n");
    entry(system_, "tw.hidden.desktop", "Hidden", "", "h", "Hidden=true");
    entry(system_, "tw.link.desktop", "Link", "", "h", "Type=Link");
    EXPECT_EQ(DesktopEntry::find("tw.term.desktop")->name, "My Term");
    EXPECT_EQ(DesktopEntry::find("vendor-editor.desktop")->name, "Ed");
    for (auto id : {"tw.hidden.desktop", "tw.link.desktop", "../applications/tw.term.desktop", "vendor/editor.desktop",
                    "tw.term", "missing.desktop"})
        EXPECT_EQ(DesktopEntry::find(id), std::nullopt) << id;
}

TEST_F(AppLauncherTest, FirstRunListIsNotStoredUntilTheUserChangesIt) {
    entry(system_, "a.desktop", "A", "tw-plain", "a");
    entry(system_, "b.desktop", "B", "tw-plain", "b");
    entry(system_, "app.tarnwick.Tarnwick.desktop", "Tarnwick", "", "tarnwick");
    auto launcher =
        make(std::vector<std::string>{"app.tarnwick.Tarnwick.desktop", "b.desktop", "gone.desktop", "a.desktop"});
    EXPECT_EQ(ids(*launcher), (std::vector<std::string>{"b.desktop", "a.desktop"}));
    EXPECT_EQ(launcher->apps()[0].name, "B");
    EXPECT_EQ(stored(), std::nullopt);

    // A stored app that is no longer installed is left out, but stays stored.
    defaults.setValue(AppLauncher::kAppsKey, nlohmann::json::array({"gone.desktop", "a.desktop"}));
    EXPECT_EQ(ids(*make()), std::vector<std::string>{"a.desktop"});
    EXPECT_EQ(stored(), (std::vector<std::string>{"gone.desktop", "a.desktop"}));
}

// The desktop's favourites come from a program: while it takes its time the
// GUI thread goes on, and a change the user makes meanwhile is not undone.
TEST_F(AppLauncherTest, TheFirstLookUpWaitsOffTheGuiThreadAndAChangeMeanwhileStands) {
    entry(system_, "a.desktop", "A", "tw-plain", "a");
    const auto b = entry(system_, "b.desktop", "B", "tw-plain", "b");
    auto release = std::make_shared<std::atomic<bool>>(false);
    AppLauncher launcher(defaults, [release](int) {
        while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return std::optional<std::vector<std::string>>(std::vector<std::string>{"a.desktop"});
    });
    QSignalSpy changed(&launcher, &AppLauncher::appsChanged);
    EXPECT_FALSE(launcher.isLookedUp());
    EXPECT_TRUE(launcher.apps().empty());
    launcher.add(b);
    *release = true;
    ASSERT_TRUE(QTest::qWaitFor([&] { return launcher.isLookedUp(); }, 5000));
    EXPECT_EQ(ids(launcher), std::vector<std::string>{"b.desktop"});
    EXPECT_EQ(changed.count(), 1);
}

// A quit during the first look-up: the launcher tells the look-up to end and
// waits for its thread, so nothing of it runs on once the launcher is gone.
TEST_F(AppLauncherTest, DestroyedDuringItsLookUpItEndsTheLookUpAndWaitsForIt) {
    auto asked = std::make_shared<std::atomic<bool>>(false);
    auto endedOnRequest = std::make_shared<std::atomic<bool>>(false);
    auto launcher = std::make_unique<AppLauncher>(defaults, [asked, endedOnRequest](int stopFd) {
        *asked = true;
        // The desktop's program, hanging until it is told to end.
        pollfd p{stopFd, POLLIN, 0};
        *endedOnRequest = stopFd >= 0 && ::poll(&p, 1, 60'000) == 1;
        return std::optional<std::vector<std::string>>();
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!*asked && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(*asked);
    launcher.reset();
    EXPECT_TRUE(*endedOnRequest) << "the look-up was over, and ended because it was told to, when the launcher went";
}

TEST_F(AppLauncherTest, AddsRemovesAndMovesWithinEightEntries) {
    defaults.setValue(AppLauncher::kAppsKey, nlohmann::json::array());
    auto launcher = make();
    int changes = 0;
    launcher->onChange = [&] { ++changes; };
    std::vector<fs::path> paths;
    for (int i = 0; i < 9; ++i)
        paths.push_back(entry(system_, "app" + std::to_string(i) + ".desktop", "App", "tw-plain", "x"));
    for (const auto& p : paths) launcher->add(p);
    EXPECT_EQ(launcher->apps().size(), 8u);
    EXPECT_EQ(changes, 8);
    launcher->remove("app7.desktop");
    // The same id from another place is the same app; a non-entry is nothing.
    launcher->add(entry(dataHome(), "app0.desktop", "Copy", "", "x"));
    put(root() / "junk.desktop", "not an entry");
    launcher->add(root() / "junk.desktop");
    EXPECT_EQ(changes, 9);

    launcher->remove("not-listed.desktop");  // still stored, still announced
    EXPECT_EQ(changes, 10);
    // An entry in a vendor folder is kept by the id it is found by again.
    launcher->remove("app6.desktop");
    launcher->add(entry(system_, "vendor/editor.desktop", "Ed", "", "ed"));
    EXPECT_EQ(ids(*launcher).back(), "vendor-editor.desktop");
    EXPECT_EQ(ids(*make()).back(), "vendor-editor.desktop");
    launcher->remove("vendor-editor.desktop");
    launcher->add(paths[6]);
    changes = 10;
    launcher->move({0, 2}, 5);
    EXPECT_EQ(ids(*launcher), (std::vector<std::string>{"app1.desktop", "app3.desktop", "app4.desktop", "app0.desktop",
                                                        "app2.desktop", "app5.desktop", "app6.desktop"}));
    EXPECT_EQ(stored(), ids(*launcher));
}

TEST_F(AppLauncherTest, IconsAreCappedPngsNamedByTheirDigest) {
    entry(system_, "plain.desktop", "Plain", "tw-plain", "x");
    entry(system_, "noise.desktop", "Noise", "tw-noise", "x");
    entry(system_, "none.desktop", "None", "no-such-icon", "x");
    defaults.setValue(AppLauncher::kAppsKey, nlohmann::json::array({"plain.desktop", "noise.desktop", "none.desktop"}));
    auto launcher = make();

    auto plain = launcher->icon("plain.desktop");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->iconID.size(), 12u);
    EXPECT_EQ(plain->iconID.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(plain->iconID, AppLauncher::iconIdOf(plain->png));
    QImage decoded;
    ASSERT_TRUE(decoded.loadFromData(plain->png.data(), static_cast<int>(plain->png.size()), "PNG"));
    EXPECT_EQ(decoded.size(), QSize(120, 120));
    EXPECT_LE(static_cast<std::int64_t>(plain->png.size()), AppIcon::maxBytes);

    // Drawn at 120 pixels the noise does not fit the cap: no icon, no id.
    auto noisy = AppLauncher::renderPng("tw-noise", 120);
    ASSERT_TRUE(noisy);
    EXPECT_GT(static_cast<std::int64_t>(noisy->size()), AppIcon::maxBytes);
    EXPECT_EQ(launcher->icon("noise.desktop"), std::nullopt);
    EXPECT_EQ(launcher->icon("none.desktop"), std::nullopt);
    EXPECT_EQ(launcher->icon("unlisted.desktop"), std::nullopt);
    EXPECT_NE(AppLauncher::iconIdOf(*noisy), plain->iconID);

    auto status = launcher->status();
    ASSERT_EQ(status.size(), 3u);
    EXPECT_EQ(status[0], (LauncherStatus::App{"plain.desktop", "Plain", plain->iconID}));
    EXPECT_EQ(status[1].iconID, std::nullopt);

    // Cached: answered after the app left the list.
    launcher->remove("plain.desktop");
    EXPECT_EQ(launcher->icon("plain.desktop"), plain);
}

TEST_F(AppLauncherTest, OpensAListedAppWithItsExecArgumentsAndNoShell) {
    entry(system_, "rec.desktop", "Recorder", "tw-plain",
          "\"" + tool_.string() + "\" --title \"a \\\"b\\\" $(id)\" %U --icon-name %i %c");
    entry(system_, "broken.desktop", "Broken", "", (root() / "bin/missing").string() + " %f");
    defaults.setValue(AppLauncher::kAppsKey, nlohmann::json::array({"rec.desktop", "broken.desktop"}));
    auto launcher = make();

    std::optional<std::optional<std::string>> result;
    launcher->open("unlisted.desktop", [&](std::optional<std::string> m) { result = m; });
    EXPECT_EQ(result, std::optional<std::optional<std::string>>(std::string("Not on the list")));

    result.reset();
    launcher->open("rec.desktop", [&](std::optional<std::string> m) { result = m; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, 5000));
    EXPECT_EQ(*result, std::nullopt);
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(root() / "argv"); }, 5000));
    EXPECT_EQ(contents(root() / "argv"), "--title\na \"b\" $(id)\n--icon-name\n--icon\ntw-plain\nRecorder\n");

    result.reset();
    launcher->open("broken.desktop", [&](std::optional<std::string> m) { result = m; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, 5000));
    EXPECT_EQ(*result, "Couldn\u2019t open Broken");
}

TEST_F(AppLauncherTest, AMovedAppOpensFromWhereItIsNow) {
    auto old = entry(system_, "rec.desktop", "Recorder", "", "/nonexistent/old");
    defaults.setValue(AppLauncher::kAppsKey, nlohmann::json::array({"rec.desktop"}));
    auto launcher = make();
    fs::remove(old);
    entry(dataHome(), "rec.desktop", "Recorder", "", tool_.string() + " moved");
    std::optional<std::optional<std::string>> result;
    launcher->open("rec.desktop", [&](std::optional<std::string> m) { result = m; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, 5000));
    EXPECT_EQ(*result, std::nullopt);
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(root() / "argv"); }, 5000));
    EXPECT_EQ(contents(root() / "argv"), "moved\n");
}

}  // namespace
}  // namespace tarnwick::test
