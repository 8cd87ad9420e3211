#include <gtest/gtest.h>

#include <QDir>
#include <QKeySequence>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "Settings/AppSettings.h"
#include "Settings/SettingsModel.h"
#include "SettingsTestSupport.h"
#include "ShellTestSupport.h"
#include "Storage/SupportFolder.h"

namespace tarnwick {
namespace {

using test::RefusingDefaults;
using test::SettingsFixture;

class SettingsModelTest : public SettingsFixture {};

TEST_F(SettingsModelTest, ShortcutEditsFollowTheDuplicateAndDefaultRules) {
    const LockShortcut w{13, 0x100000, "W"}, l{37, 0x1C0000, "L"}, k{40, 0x140000, "K"};
    struct Case {
        const char* name;
        std::vector<LockShortcut> stored;
        std::function<bool(SettingsModel&)> edit;  // answers what the edit answered
        bool answer;
        std::vector<LockShortcut> after;
        int beeps;
        int posts;
    };
    const std::vector<Case> cases{
        {"a copy of another entry, differing only outside the mask",
         {w, l},
         [&](SettingsModel& m) {
             return m.setShortcut({37, 0x1C0000 | 0x10000, "other"}, 0);
         },
         false,
         {w, l},
         1,
         0},
        {"the value it already has", {w, l}, [&](SettingsModel& m) { return m.setShortcut(w, 0); }, true, {w, l}, 0, 1},
        {"index -1", {w}, [&](SettingsModel& m) { return m.setShortcut(k, -1); }, false, {w}, 0, 0},
        {"index at the end", {w}, [&](SettingsModel& m) { return m.setShortcut(k, 1); }, false, {w}, 0, 0},
        {"a stored duplicate is cleaned by the next set",
         {w, l, {13, 0x100000, "again"}},
         [&](SettingsModel& m) { return m.setShortcut(k, 1); },
         true,
         {w, k},
         0,
         1},
        {"removing the only shortcut leaves the default",
         {w},
         [&](SettingsModel& m) {
             m.removeShortcut(0);
             return true;
         },
         true,
         {l},
         0,
         1},
        {"removing index -1",
         {w, l},
         [&](SettingsModel& m) {
             m.removeShortcut(-1);
             return true;
         },
         true,
         {w, l},
         0,
         0},
        {"removing the real one next to a placeholder",
         {w, {-1, 0, ""}},
         [&](SettingsModel& m) {
             m.removeShortcut(0);
             return true;
         },
         true,
         {w, {-1, 0, ""}},
         1,
         0},
        {"recording nothing over the only real one",
         {w, {-1, 0, ""}},
         [&](SettingsModel& m) {
             return m.setShortcut({-1, 0, ""}, 0);
         },
         false,
         {w, {-1, 0, ""}},
         1,
         0},
        {"add appends the placeholder",
         {w},
         [&](SettingsModel& m) {
             m.addShortcut();
             return true;
         },
         true,
         {w, {-1, 0, ""}},
         0,
         1},
        {"add while a placeholder waits",
         {w, {-1, 0, ""}},
         [&](SettingsModel& m) {
             m.addShortcut();
             return true;
         },
         true,
         {w, {-1, 0, ""}},
         0,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        services->settings.setLockShortcuts(c.stored);
        auto model = makeModel();
        beeps = 0;
        int posts = 0;
        QObject context;
        services->notifications.observe(AppSettings::shortcutChangedNotification, &context, [&] { ++posts; });
        EXPECT_EQ(c.edit(*model), c.answer);
        EXPECT_EQ(services->settings.lockShortcuts(), c.after);
        EXPECT_EQ(beeps, c.beeps);
        EXPECT_EQ(posts, c.posts);
    }
}

TEST_F(SettingsModelTest, AShortcutTheStoreCannotKeepIsReportedAsRefusedWithOneLogLine) {
    const LockShortcut w{13, 0x100000, "W"};
    services->settings.setLockShortcuts({w});
    auto model = makeModel();
    // Not UTF-8: the list cannot be encoded.
    EXPECT_FALSE(model->setShortcut({40, 0x100000, std::string("\xff\xfe")}, 0));
    EXPECT_EQ(services->settings.lockShortcuts(), std::vector<LockShortcut>{w});
    EXPECT_EQ(countLog("lock shortcuts could not be stored; the previous ones stay"), 1);

    // A store whose writes do not land.
    RefusingDefaults refusing(services->defaults(), {AppSettings::shortcutsKey});
    AppSettings settings(refusing, services->memoryLoginItem());
    SettingsModel other(settings, services->notifications, {}, {});
    EXPECT_FALSE(other.setShortcut({40, 0x100000, "K"}, 0));
    EXPECT_EQ(countLog("lock shortcuts could not be stored; the previous ones stay"), 2);
}

TEST_F(SettingsModelTest, WritesAreClampedAndTrimmedAndAnnouncedFirst) {
    auto model = makeModel();
    auto& d = services->defaults();
    int announced = 0;
    bool writtenWhenAnnounced = true;
    QObject::connect(model.get(), &SettingsModel::aboutToChange, model.get(), [&] {
        ++announced;
        writtenWhenAnnounced = d.contains("blurLevel");
    });
    model->setBlurLevel(1.7);
    EXPECT_FALSE(writtenWhenAnnounced) << "announced before the write";
    EXPECT_EQ(d.number("blurLevel"), 1.0);
    model->setBlurLevel(-0.2);
    EXPECT_EQ(d.number("blurLevel"), 0.0);
    model->setMaxFailedAttemptPhotos(0);
    EXPECT_EQ(d.integer("maxFailedAttemptPhotos"), 1);
    model->setMaxFailedAttemptPhotos(250);
    EXPECT_EQ(d.integer("maxFailedAttemptPhotos"), 100);
    model->setLockTitle("   \t ");
    EXPECT_EQ(d.string("lockTitle"), "Tarnwick");
    model->setLockTitle("  Desk\n");
    EXPECT_EQ(d.string("lockTitle"), "Desk");
    EXPECT_EQ(announced, 6);
    int changes = 0;
    QObject::connect(model.get(), &SettingsModel::changed, model.get(), [&] { ++changes; });
    QTRY_COMPARE(changes, 1);  // coalesced into one redraw
}

TEST_F(SettingsModelTest, ResetWritesExactlyItsKeysAndKeepsThePasscodeAndTheClipboardOption) {
    auto& d = services->defaults();
    // Every key of the store and its neighbours holds something that is not
    // a default.
    const std::vector<std::string> keys{"lockTitle",
                                        "backgroundEffectKind",
                                        "blurLevel",
                                        "backgroundColorID",
                                        "backgroundMediaPath",
                                        "backgroundMediaBookmark",
                                        "backgroundMediaKind",
                                        "backgroundMediaDisplayName",
                                        "backgroundMediaBrightness",
                                        "inputAppearanceMode",
                                        "liquidGlassInputsEnabled",
                                        "capturePhotoOnFailure",
                                        "maxFailedAttemptPhotos",
                                        "useTouchID",
                                        "touchIDPromptOnLock",
                                        "touchIDTriggerKey",
                                        "unlockDisplayName",
                                        "unlockStyle",
                                        "pinLength",
                                        "lockShortcutKeyCode",
                                        "lockShortcutModifiers",
                                        "lockShortcutLabel",
                                        "lockShortcuts",
                                        "menuBarShowsAgentCount",
                                        "clearClipboardOnLock",
                                        "failedAttemptCameraID",
                                        "menuBarPanelTab",
                                        "companion.walkAwayDelay",
                                        "alerts.preferences",
                                        "keepAwake.grace"};
    for (const auto& key : keys) d.setValue(key, "sentinel-" + key);
    const auto record = SupportFolder::path() / "password.json";
    put(record, "{\"kept\":true}");
    touchID = false;
    auto model = makeModel();

    model->performReset();

    const std::map<std::string, std::optional<nlohmann::json>> reset{
        {"lockTitle", "Tarnwick"},
        {"backgroundEffectKind", "blur"},
        {"blurLevel", 0.56},
        {"backgroundColorID", "black"},
        {"backgroundMediaPath", std::nullopt},
        {"backgroundMediaBookmark", std::nullopt},
        {"backgroundMediaKind", std::nullopt},
        {"backgroundMediaDisplayName", std::nullopt},
        {"backgroundMediaBrightness", std::nullopt},
        {"inputAppearanceMode", "auto"},
        {"liquidGlassInputsEnabled", false},
        {"unlockDisplayName", std::nullopt},
        {"useTouchID", false},
        {"touchIDPromptOnLock", false},
        {"capturePhotoOnFailure", false},
        {"maxFailedAttemptPhotos", 20},
        {"failedAttemptCameraID", std::nullopt},
        {"touchIDTriggerKey", "returnKey"},
    };
    for (const auto& key : keys) {
        SCOPED_TRACE(key);
        if (key == "lockShortcuts") {
            EXPECT_EQ(services->settings.lockShortcuts(), LockShortcut::defaultList());
        } else if (auto it = reset.find(key); it != reset.end()) {
            EXPECT_EQ(d.value(key), it->second);
        } else {
            EXPECT_EQ(d.value(key), nlohmann::json("sentinel-" + key)) << "not reset's to touch";
        }
    }
    EXPECT_EQ(contents(record), "{\"kept\":true}");
}

TEST_F(SettingsModelTest, TheAlertsAskFirstAndReturnCancelsDelete) {
    auto del = SettingsModel::makeDeleteAlert(nullptr);
    ASSERT_NE(del->defaultButton(), nullptr);
    EXPECT_EQ(del->defaultButton()->text().toStdString(), "Cancel");
    QPushButton* acting = del->findChild<QPushButton*>("acting");
    ASSERT_NE(acting, nullptr);
    // What the button shows: a lone "&" marks a mnemonic and is not drawn,
    // "&&" is drawn as "&".
    const auto shown = [](const QString& text) {
        QString out;
        for (qsizetype i = 0; i < text.size(); ++i) {
            if (text[i] == '&' && ++i == text.size()) break;
            out += text[i];
        }
        return out.toStdString();
    };
    EXPECT_EQ(shown(acting->text()), "Delete & Quit");
    EXPECT_TRUE(QKeySequence::mnemonic(acting->text()).isEmpty()) << "no key underlined";
    QDir().mkpath(TARNWICK_SCREENSHOT_DIR);
    del->show();
    EXPECT_TRUE(del->grab().save(TARNWICK_SCREENSHOT_DIR "/settings-delete-alert.png"));
    del->hide();
    EXPECT_EQ(del->icon(), QMessageBox::Critical);
    auto reset = SettingsModel::makeResetAlert(nullptr);
    EXPECT_EQ(reset->findChild<QPushButton*>("acting")->text().toStdString(), "Reset");
    EXPECT_EQ(reset->icon(), QMessageBox::Warning);

    int deletes = 0;
    callbacks.onDeleteApp = [&] { ++deletes; };
    services->defaults().setString("lockTitle", "Desk");
    answer = false;
    auto model = makeModel();
    model->resetAllSettings();
    model->deleteApp();
    EXPECT_EQ(services->defaults().string("lockTitle"), "Desk");
    EXPECT_EQ(deletes, 0);
    answer = true;
    model->resetAllSettings();
    model->deleteApp();
    EXPECT_EQ(services->defaults().string("lockTitle"), "Tarnwick");
    EXPECT_EQ(deletes, 1);
    EXPECT_EQ(alertTitles, (std::vector<std::string>{"Reset all settings?", "Delete Tarnwick?", "Reset all settings?",
                                                     "Delete Tarnwick?"}));
}

TEST_F(SettingsModelTest, PermissionRowsSayWhatHoldsOnThisSystem) {
    struct Case {
        bool x11;
        bool photos;
        CameraAuthorization camera;
        bool accessibilityOk;
        bool cameraOk;
        bool cameraRequired;
        std::string cameraDetail;
    };
    const std::vector<Case> cases{
        {true, false, CameraAuthorization::denied, true, true, false, "Only needed for failed-attempt photos."},
        {false, true, CameraAuthorization::denied, false, false, true,
         "Used by failed-attempt photos; denied in System Settings."},
        {true, true, CameraAuthorization::authorized, true, true, true, "Used by failed-attempt photos; ready."},
        {true, true, CameraAuthorization::notDetermined, true, false, true,
         "Used by failed-attempt photos; not requested yet."},
        {true, true, CameraAuthorization::restricted, true, false, true,
         "Used by failed-attempt photos; restricted by system policy."},
        {true, true, CameraAuthorization::unknown, true, false, true, "Used by failed-attempt photos; unknown status."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cameraDetail);
        x11 = c.x11;
        cameraStatus = c.camera;
        services->defaults().setBool("capturePhotoOnFailure", c.photos);
        auto model = makeModel();
        model->refresh();
        ASSERT_EQ(model->permissions().size(), 2u);
        const auto& a = model->permissions()[0];
        EXPECT_EQ(a.name, "Accessibility");
        EXPECT_EQ(a.ok, c.accessibilityOk);
        EXPECT_TRUE(a.required);
        EXPECT_EQ(a.detail, "Blocks keyboard shortcuts and app switching while locked.");
        const auto& cam = model->permissions()[1];
        EXPECT_EQ(cam.name, "Camera");
        EXPECT_EQ(cam.ok, c.cameraOk);
        EXPECT_EQ(cam.required, c.cameraRequired);
        EXPECT_EQ(cam.detail, c.cameraDetail);
    }
    // Switching photos on rebuilds the rows at once.
    cameraStatus = CameraAuthorization::denied;
    services->defaults().setBool("capturePhotoOnFailure", false);
    auto model = makeModel();
    model->refresh();
    model->setCapturePhotoOnFailure(true);
    EXPECT_FALSE(model->permissions()[1].ok);
}

TEST_F(SettingsModelTest, MissingDisplaysAndCamerasStayChoosable) {
    displays = {"DP-1", "HDMI-1"};
    cameraList = {{"usb-1", "Desk Cam"}};
    auto model = makeModel();
    model->refresh();
    EXPECT_EQ(model->displayChoices(), (std::vector<std::string>{"DP-1", "HDMI-1"}));
    model->setUnlockDisplayChoice("eDP-1");
    EXPECT_EQ(model->displayChoices(), (std::vector<std::string>{"DP-1", "HDMI-1", "eDP-1"}));
    model->setUnlockDisplayChoice("");
    EXPECT_FALSE(services->defaults().contains("unlockDisplayName"));

    model->setFailedAttemptCameraChoice("gone-7");
    EXPECT_EQ(model->failedAttemptCameraChoices(),
              (std::vector<SettingsModel::Camera>{{"usb-1", "Desk Cam"}, {"gone-7", "Disconnected camera"}}));
    model->setFailedAttemptCameraChoice("");
    EXPECT_FALSE(services->defaults().contains("failedAttemptCameraID"));
    EXPECT_EQ(model->failedAttemptCameraChoices(), (std::vector<SettingsModel::Camera>{{"usb-1", "Desk Cam"}}));
}

TEST_F(SettingsModelTest, ComputedReadsFollowTheStoreAndTheFingerprintReader) {
    auto& d = services->defaults();
    auto model = makeModel();
    model->refresh();
    EXPECT_EQ(model->passcodeDescription(), "Password");
    d.setString("unlockStyle", "pin");
    EXPECT_EQ(model->passcodeDescription(), "4-digit PIN");
    d.setInteger("pinLength", 6);
    EXPECT_EQ(model->passcodeDescription(), "6-digit PIN");
    d.setBool("useTouchID", true);
    EXPECT_FALSE(model->useTouchID()) << "no reader: off whatever is stored";
    touchID = true;
    model->refresh();
    EXPECT_TRUE(model->useTouchID());
    d.setString("touchIDTriggerKey", "f13");
    EXPECT_EQ(model->touchIDKey(), TouchIDTriggerKey::returnKey);
    EXPECT_EQ(model->version(), "0.1.0");
    EXPECT_EQ(model->build(), std::nullopt);
    EXPECT_FALSE(model->automaticUpdates());
}

TEST_F(SettingsModelTest, AnImportThatFailsKeepsTheKindAndSaysWhich) {
    auto model = makeModel();
    services->defaults().setString("backgroundEffectKind", "color");
    auto imported = [&] { return QTest::qWaitFor([&] { return model->importsRunning() == 0; }, 10000); };
    model->importBackgroundMedia(root() / "missing.png");
    EXPECT_EQ(model->importsRunning(), 1) << "the file is read on a worker";
    ASSERT_TRUE(imported());
    EXPECT_EQ(model->mediaImportError(), "Couldn't load missing.png.");
    EXPECT_EQ(services->defaults().string("backgroundEffectKind"), "color");
    EXPECT_EQ(countLog("background media import failed: The file \"missing.png\" couldn't be opened."), 1);

    put(root() / "sea.png", "png");
    model->importBackgroundMedia(root() / "sea.png");
    ASSERT_TRUE(imported());
    EXPECT_EQ(model->mediaImportError(), std::nullopt);
    EXPECT_EQ(services->defaults().string("backgroundEffectKind"), "media");
    EXPECT_TRUE(model->hasBackgroundMedia());
    model->clearBackgroundMedia();
    EXPECT_FALSE(model->hasBackgroundMedia());
}

TEST_F(SettingsModelTest, FoldersAndPhotosOpenThroughTheDesktopAndAFailureIsLogged) {
    auto model = makeModel();
    model->openPhoto(root() / "a.jpg");
    photoFolderFails = false;
    model->openFailedAttemptsFolder();
    photoFolderFails = true;
    model->openFailedAttemptsFolder();
    EXPECT_EQ(opened, (std::vector<std::filesystem::path>{root() / "a.jpg", root() / "photos"}));
    EXPECT_EQ(countLog("failed attempts folder open failed: no folder"), 1);
}

}  // namespace
}  // namespace tarnwick
