#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QStyleFactory>
#include <QTest>
#include <QToolButton>
#include <fstream>

#include "Background/WallpaperPicker.h"
#include "Background/WallpaperTile.h"
#include "HotKeys/HotKeyCenter.h"
#include "Settings/AppSettings.h"
#include "Settings/DesktopOpener.h"
#include "Settings/GeneralPane.h"
#include "Settings/LockScreenPane.h"
#include "Settings/PermissionRow.h"
#include "Settings/SettingsForm.h"
#include "Settings/SettingsWindowController.h"
#include "Settings/ShortcutRecorderHost.h"
#include "SettingsTestSupport.h"
#include "Views/ShortcutRecorderView.h"

namespace tarnwick {
namespace {

using Pane = SettingsModel::Pane;

void press(QWidget& w, int key, Qt::KeyboardModifiers mods) {
    QKeyEvent event(QEvent::KeyPress, key, mods, 0, 0, 0);
    QCoreApplication::sendEvent(&w, &event);
}

// Pixels of `shot` inside `area` drawn in about `ink`.
int inkPixels(const QImage& shot, const QRect& area, const QColor& ink) {
    int n = 0;
    for (int y = std::max(0, area.top()); y <= std::min(shot.height() - 1, area.bottom()); ++y)
        for (int x = std::max(0, area.left()); x <= std::min(shot.width() - 1, area.right()); ++x) {
            const QColor c = shot.pixelColor(x, y);
            if (std::abs(c.red() - ink.red()) < 60 && std::abs(c.green() - ink.green()) < 60 &&
                std::abs(c.blue() - ink.blue()) < 60)
                ++n;
        }
    return n;
}

// What a picture of the settings window must show: the window's own colour
// to its corners (no black margin), each sidebar row's symbol and title in
// ink, and the page's first row of text.
void expectSettingsPicture(const QImage& shot, SettingsWindowController& w, const QPalette& palette,
                           const std::string& name) {
    const QColor window = palette.color(QPalette::Window);
    const QColor ink = palette.color(QPalette::WindowText);
    // Below the sidebar's rows, and the page's top edge beside it.
    for (QPoint corner : {QPoint(0, shot.height() - 1), QPoint(w.sidebar()->width() + 2, 1)}) {
        const QColor c = shot.pixelColor(corner);
        EXPECT_LT(std::abs(c.red() - window.red()) + std::abs(c.green() - window.green()), 40) << name;
    }
    QListWidget* sidebar = w.sidebar();
    for (int row = 0; row < sidebar->count(); ++row) {
        if (sidebar->item(row)->isSelected()) continue;  // drawn on the selection's colour
        const QRect r = sidebar->visualItemRect(sidebar->item(row));
        const QPoint topLeft = sidebar->viewport()->mapTo(w.window(), r.topLeft());
        const QRect symbol(topLeft, QSize(40, r.height()));
        const QRect title(topLeft + QPoint(40, 0), QSize(r.width() - 40, r.height()));
        EXPECT_GT(inkPixels(shot, symbol, ink), 8) << name << " row " << row << ": its symbol";
        EXPECT_GT(inkPixels(shot, title, ink), 8) << name << " row " << row << ": its title";
    }
    const QWidget* page = w.currentPane();
    const QRect top(page->mapTo(w.window(), QPoint(0, 0)), QSize(page->width(), 60));
    EXPECT_GT(inkPixels(shot, top, ink), 20) << name << ": the page's first row";
}

class SettingsWindowTest : public test::SettingsFixture {
protected:
    std::unique_ptr<SettingsWindowController> makeWindow(SettingsWindowController::PaneFactories factories = {}) {
        return std::make_unique<SettingsWindowController>(makeModel(), services->hotKeys, std::move(factories));
    }
    void registerShortcuts() {
        services->hotKeys.registerShortcuts(services->settings.lockShortcuts(), [](const LockShortcut&) {});
    }
    static GeneralPane* general(SettingsWindowController& w) { return dynamic_cast<GeneralPane*>(w.currentPane()); }
    static LockScreenPane* lockPane(SettingsWindowController& w) {
        return dynamic_cast<LockScreenPane*>(w.currentPane());
    }
    // Lets the model's coalesced change reach the pages.
    static void settle() {
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }
    static std::string text(QLabel* l) { return l->text().toStdString(); }
};

TEST_F(SettingsWindowTest, TheTitleAndThePageFollowTheSelectionFromEitherSide) {
    int made = 0;
    auto w = makeWindow({{Pane::alerts, [&](SettingsModel&, QWidget* parent) {
                              ++made;
                              return new QLabel("alerts page", parent);
                          }}});
    EXPECT_EQ(w->window()->windowTitle(), "General");
    EXPECT_NE(general(*w), nullptr);
    EXPECT_EQ(w->window()->minimumSize(), QSize(640, 420));

    w->sidebar()->item(1)->setSelected(true);
    EXPECT_EQ(w->model().selection(), Pane::lock);
    EXPECT_EQ(w->window()->windowTitle(), "Lock Screen");
    EXPECT_NE(lockPane(*w), nullptr);

    w->model().setSelection(Pane::alerts);
    EXPECT_EQ(w->window()->windowTitle(), "Alerts");
    EXPECT_TRUE(w->sidebar()->item(4)->isSelected());
    EXPECT_EQ(made, 1);

    // Clearing the list's selection keeps the pane.
    w->sidebar()->clearSelection();
    EXPECT_EQ(w->model().selection(), Pane::alerts);
    EXPECT_TRUE(w->sidebar()->item(4)->isSelected());
    EXPECT_EQ(w->window()->windowTitle(), "Alerts");

    // A pane without a page shows an empty one; coming back makes a fresh page.
    w->model().setSelection(Pane::iphone);
    EXPECT_EQ(w->window()->windowTitle(), "iPhone");
    ASSERT_NE(w->currentPane(), nullptr);
    w->model().setSelection(Pane::alerts);
    EXPECT_EQ(made, 2);
    std::vector<std::string> titles;
    for (int i = 0; i < w->sidebar()->count(); ++i) titles.push_back(w->sidebar()->item(i)->text().toStdString());
    EXPECT_EQ(titles, (std::vector<std::string>{"General", "Lock Screen", "iPhone", "Agents", "Alerts"}));
}

TEST_F(SettingsWindowTest, ShowingOrActivatingTheWindowRefreshesTheModel) {
    auto w = makeWindow();
    displays = {"DP-1"};
    w->show(Pane::lock);
    EXPECT_EQ(w->model().displayNames(), std::vector<std::string>{"DP-1"});
    EXPECT_TRUE(w->window()->isVisible());
    QWidget other;
    other.show();
    other.activateWindow();
    QTRY_VERIFY(other.isActiveWindow());
    displays = {"DP-1", "HDMI-1"};
    w->window()->activateWindow();
    QTRY_VERIFY(w->window()->isActiveWindow());
    EXPECT_EQ(w->model().displayNames().size(), std::size_t{2});
    w->window()->close();
}

TEST_F(SettingsWindowTest, ClosingResumesHotKeysOnlyWhenARecorderLeftThemSuspended) {
    registerShortcuts();
    auto w = makeWindow();
    w->show(Pane::general);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w->window()));
    w->window()->close();
    EXPECT_EQ(countLog("hotkey resumed"), 0);

    w->show(Pane::general);
    auto* view = general(*w)->shortcutRows().at(0).recorder->view();
    QTest::mouseClick(view, Qt::LeftButton);
    EXPECT_TRUE(services->hotKeys.isSuspended());
    EXPECT_EQ(services->hotKeys.registeredCount(), 0u);
    w->window()->close();
    EXPECT_FALSE(services->hotKeys.isSuspended());
    EXPECT_EQ(services->hotKeys.registeredCount(), 1u);
    EXPECT_EQ(countLog("hotkey suspended"), 1);
    EXPECT_EQ(countLog("hotkey resumed"), 1);
}

TEST_F(SettingsWindowTest, EveryWayARecordingEndsGivesTheHotKeysBack) {
    services->settings.setLockShortcuts({{37, 0x1C0000, "L"}, {13, 0x100000, "W"}});
    registerShortcuts();
    auto w = makeWindow();
    w->show(Pane::general);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w->window()));
    auto recorder = [&](int i) { return general(*w)->shortcutRows().at(static_cast<std::size_t>(i)).recorder->view(); };

    struct Case {
        const char* how;
        std::function<void()> end;
    };
    const std::vector<Case> cases{
        {"Escape", [&] { press(*recorder(0), Qt::Key_Escape, {}); }},
        {"a second click", [&] { QTest::mouseClick(recorder(0), Qt::LeftButton); }},
        {"a recorded key", [&] { press(*recorder(0), Qt::Key_K, Qt::ControlModifier | Qt::AltModifier); }},
        {"another pane", [&] { w->model().setSelection(Pane::lock); }},
        {"its row removed",
         [&] {
             general(*w)->shortcutRows().at(1).remove->click();
             settle();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        w->model().setSelection(Pane::general);
        services->settings.setLockShortcuts({{37, 0x1C0000, "L"}, {13, 0x100000, "W"}});
        w->model().refresh();
        settle();
        QTest::mouseClick(recorder(c.how == std::string("its row removed") ? 1 : 0), Qt::LeftButton);
        ASSERT_TRUE(services->hotKeys.isSuspended());
        c.end();
        EXPECT_FALSE(services->hotKeys.isSuspended());
        EXPECT_GT(services->hotKeys.registeredCount(), 0u);
    }
}

TEST_F(SettingsWindowTest, ARefusedShortcutPutsThePreviousOneBackAndARedrawKeepsARecordingGoing) {
    services->settings.setLockShortcuts({{37, 0x1C0000, "L"}, {13, 0x100000, "W"}});
    auto w = makeWindow();
    w->show(Pane::general);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w->window()));
    auto* second = general(*w)->shortcutRows().at(1).recorder->view();

    // A duplicate of the first.
    QTest::mouseClick(second, Qt::LeftButton);
    press(*second, Qt::Key_L, Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    EXPECT_EQ(beeps, 1);
    EXPECT_EQ(second->shortcut(), (LockShortcut{13, 0x100000, "W"}));

    // A redraw with the same shortcut while recording.
    QTest::mouseClick(second, Qt::LeftButton);
    ASSERT_TRUE(second->isRecording());
    w->model().setBlurLevel(0.3);
    settle();
    EXPECT_TRUE(second->isRecording());
    press(*second, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_FALSE(second->isRecording());
    EXPECT_EQ(services->settings.lockShortcuts().at(1).label, "K");

    // A label the store cannot encode: refused, shown as before.
    ShortcutRecorderHost host(
        {40, 0x100000, "K"}, false, [&](const LockShortcut& s) { return w->model().setShortcut(s, 1); },
        services->hotKeys);
    host.view()->onChange(LockShortcut{41, 0x100000, std::string("\xff")});
    EXPECT_EQ(host.view()->shortcut(), (LockShortcut{40, 0x100000, "K"}));
    EXPECT_EQ(countLog("lock shortcuts could not be stored; the previous ones stay"), 1);
    w->window()->close();
}

TEST_F(SettingsWindowTest, TheShortcutRowsAddAndRemoveAsStored) {
    auto w = makeWindow();
    w->show(Pane::general);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w->window()));
    auto* pane = general(*w);
    ASSERT_EQ(pane->shortcutRows().size(), 1u);
    EXPECT_EQ(text(pane->shortcutRows()[0].title), "Lock shortcut");
    EXPECT_FALSE(pane->shortcutRows()[0].remove->isVisibleTo(pane));
    EXPECT_TRUE(pane->addShortcutButton()->isEnabled());

    pane->addShortcutButton()->click();
    settle();
    ASSERT_EQ(pane->shortcutRows().size(), 2u);
    EXPECT_EQ(text(pane->shortcutRows()[1].title), "Alternate shortcut");
    EXPECT_FALSE(pane->addShortcutButton()->isEnabled());
    EXPECT_TRUE(pane->shortcutRows()[0].remove->isVisibleTo(pane));
    EXPECT_EQ(pane->shortcutRows()[0].remove->toolTip(), "Remove this shortcut");
    QTRY_VERIFY(pane->shortcutRows()[1].recorder->view()->isRecording());
    EXPECT_TRUE(services->hotKeys.isSuspended());

    press(*pane->shortcutRows()[1].recorder->view(), Qt::Key_Escape, {});
    EXPECT_FALSE(services->hotKeys.isSuspended());
    EXPECT_FALSE(pane->addShortcutButton()->isEnabled()) << "the placeholder stays";

    // Removing the real one next to the placeholder would leave nothing.
    pane->shortcutRows()[0].remove->click();
    settle();
    EXPECT_EQ(beeps, 1);
    EXPECT_EQ(services->settings.lockShortcuts().size(), 2u);
    pane->shortcutRows()[1].remove->click();
    settle();
    EXPECT_EQ(pane->shortcutRows().size(), 1u);
    EXPECT_TRUE(pane->addShortcutButton()->isEnabled());
    w->window()->close();
}

TEST_F(SettingsWindowTest, PermissionRowsAndTheLoginRowShowState) {
    struct Case {
        PermissionStatus p;
        const char* state;
        bool button;
    };
    for (const auto& c :
         std::vector<Case>{{{"Accessibility", PermissionKind::accessibility, true, true, ""}, "Granted", false},
                           {{"Camera", PermissionKind::camera, true, false, ""}, "Not needed", false},
                           {{"Accessibility", PermissionKind::accessibility, false, true, ""}, "Not granted", true},
                           {{"Camera", PermissionKind::camera, false, false, ""}, "Not granted", true}}) {
        int grants = 0;
        PermissionRow row(c.p, [&] { ++grants; });
        EXPECT_EQ(text(row.stateLabel()), c.state);
        EXPECT_EQ(row.grantButton() != nullptr, c.button);
        if (row.grantButton()) {
            EXPECT_EQ(row.grantButton()->text(), "Grant\u2026");
            row.grantButton()->click();
            EXPECT_EQ(grants, 1);
        }
    }

    x11 = false;
    auto w = makeWindow();
    w->show(Pane::general);
    settle();
    auto* pane = general(*w);
    ASSERT_EQ(pane->permissionRows().size(), 2u);
    EXPECT_EQ(text(pane->permissionRows()[0]->stateLabel()), "Not granted");
    EXPECT_EQ(text(pane->permissionRows()[1]->stateLabel()), "Not needed");
    EXPECT_FALSE(pane->loginStatusRow());

    services->memoryLoginItem().failNext = true;
    pane->openAtLogin()->click();
    settle();
    EXPECT_EQ(w->model().launchAtLoginError(), "Couldn't update Login Items");
    EXPECT_EQ(countLog("launch at login update failed: login item refused"), 1);
    ASSERT_TRUE(pane->loginStatusRow());
    EXPECT_EQ(pane->loginStatusRow()->findChild<QLabel*>("statusText")->text(), "Couldn't update Login Items");
    EXPECT_FALSE(pane->openAtLogin()->isChecked());
    pane->openAtLogin()->click();
    settle();
    EXPECT_TRUE(pane->openAtLogin()->isChecked());
    EXPECT_FALSE(pane->loginStatusRow());
    w->window()->close();
}

TEST_F(SettingsWindowTest, VersionTextShowsABuildOnlyWhenItDiffers) {
    EXPECT_EQ(GeneralPane::versionText("0.6.0", "42"), "0.6.0 (42)");
    EXPECT_EQ(GeneralPane::versionText("0.6.0", "0.6.0"), "0.6.0");
    EXPECT_EQ(GeneralPane::versionText("0.6.0", std::nullopt), "0.6.0");
    // That the program shows the version of its newest release notes is
    // tested with the program itself (ProgramWiringTests).
}

TEST_F(SettingsWindowTest, TheLockScreenPageFollowsTheStoredLook) {
    EXPECT_EQ(LockScreenPane::blurPercentText(0.56), "56%");
    EXPECT_EQ(LockScreenPane::blurPercentText(0.005), "1%");
    EXPECT_EQ(LockScreenPane::blurPercentText(0.004), "0%");

    auto w = makeWindow();
    w->show(Pane::lock);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w->window()));
    auto* pane = lockPane(*w);
    ASSERT_NE(pane, nullptr);
    struct Case {
        int index;
        bool blur, color, media;
        const char* footer;
    };
    for (const auto& c : std::vector<Case>{
             {0, false, false, false, "The desktop stays visible behind the lock screen."},
             {1, true, false, false, "Frosts the desktop; 0% leaves it clear."},
             {2, false, true, false, "A solid colour hides everything on screen."},
             {3, false, false, true,
              "An image or video of your own, or one of the macOS wallpapers. The file is copied into Tarnwick's "
              "support folder."},
         }) {
        pane->stylePicker()->setCurrentIndex(c.index);
        emit pane->stylePicker()->activated(c.index);
        settle();
        EXPECT_EQ(pane->blurRow()->isVisibleTo(pane), c.blur) << c.index;
        EXPECT_EQ(pane->colorRow()->isVisibleTo(pane), c.color) << c.index;
        EXPECT_EQ(pane->mediaRow()->isVisibleTo(pane), c.media) << c.index;
        EXPECT_EQ(text(pane->lookSection()->footer()), c.footer);
    }
    EXPECT_EQ(text(pane->mediaName()), "None");
    EXPECT_FALSE(pane->clearMediaButton()->isEnabled());
    w->model().importBackgroundMedia(root() / "gone.png");
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->model().importsRunning() == 0; }, 10000));
    settle();
    EXPECT_TRUE(pane->mediaErrorRow()->isVisibleTo(pane));

    ASSERT_EQ(pane->swatches().size(), 8u);
    EXPECT_TRUE(pane->swatches()[0]->isSelected());
    EXPECT_EQ(pane->swatches()[0]->accessibleName(), "Black, selected");
    pane->swatches()[2]->click();
    settle();
    EXPECT_EQ(services->defaults().string("backgroundColorID"), "navy");
    EXPECT_TRUE(pane->swatches()[2]->isSelected());
    EXPECT_FALSE(pane->swatches()[0]->isSelected());
    services->defaults().setString("backgroundColorID", "plaid");
    w->model().refresh();
    settle();
    for (auto* s : pane->swatches()) EXPECT_FALSE(s->isSelected()) << s->swatchID();
    w->window()->close();
}

TEST_F(SettingsWindowTest, MissingDisplaysCamerasAndTheFingerprintReaderAreShownAsSuch) {
    displays = {"DP-1"};
    cameraList = {{"usb-1", "Desk Cam"}};
    services->defaults().setString("unlockDisplayName", "HDMI-2");
    services->defaults().setString("failedAttemptCameraID", "gone-7");
    services->defaults().setBool("useTouchID", true);
    auto w = makeWindow();
    w->show(Pane::lock);
    settle();
    auto* pane = lockPane(*w);
    std::vector<std::string> items;
    for (int i = 0; i < pane->displayPicker()->count(); ++i)
        items.push_back(pane->displayPicker()->itemText(i).toStdString());
    EXPECT_EQ(items, (std::vector<std::string>{"Automatic", "DP-1", "HDMI-2 (not connected)"}));
    EXPECT_EQ(pane->displayPicker()->currentText(), "HDMI-2 (not connected)");
    items.clear();
    for (int i = 0; i < pane->cameraPicker()->count(); ++i)
        items.push_back(pane->cameraPicker()->itemText(i).toStdString());
    EXPECT_EQ(items, (std::vector<std::string>{"Automatic", "Desk Cam", "Disconnected camera"}));
    EXPECT_EQ(pane->cameraPicker()->currentText(), "Disconnected camera");
    EXPECT_FALSE(pane->cameraPicker()->isEnabled()) << "photos are off";
    EXPECT_FALSE(pane->photoLimit()->isEnabled());
    EXPECT_EQ(pane->photoLimit()->value(), 20);
    EXPECT_EQ(pane->photoLimit()->minimum(), 1);
    EXPECT_EQ(pane->photoLimit()->maximum(), 100);

    EXPECT_FALSE(pane->touchIDToggle()->isChecked());
    EXPECT_FALSE(pane->touchIDToggle()->isEnabled());
    EXPECT_FALSE(pane->touchIDKeyPicker()->isEnabled());
    EXPECT_NE(text(pane->unlockSection()->footer()).find("no Touch ID sensor"), std::string::npos);
    touchID = true;
    w->model().refresh();
    settle();
    EXPECT_TRUE(pane->touchIDToggle()->isChecked());
    EXPECT_TRUE(pane->touchIDKeyPicker()->isEnabled());
    EXPECT_EQ(pane->touchIDKeyPicker()->currentText(), "Return");

    EXPECT_EQ(text(pane->privacySection()->footer()),
              "Photos are kept on this Mac, in " + (root() / "photos").string() +
                  ". Older photos are deleted past the limit. Automatic camera means the built-in camera, or the "
                  "system default when there is none; pick an external camera for a MacBook used closed.");
    EXPECT_EQ(LockScreenPane::privacyFooter(std::nullopt).substr(0, 71),
              "Photos are kept on this Mac, in ~/.local/share/app.tarnwick.Tarnwick/fa");
    w->window()->close();
}

TEST_F(SettingsWindowTest, RecentPhotosAreDecodedOnceAndOpenThroughTheDesktop) {
    const auto a = root() / "photos" / "a.jpg", b = root() / "photos" / "b.jpg";
    std::filesystem::create_directories(a.parent_path());
    QImage picture(400, 300, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    ASSERT_TRUE(picture.save(QString::fromStdString(a.string()), "JPG"));
    put(b, "not a picture");
    photos = {a, b};
    PhotoThumbnail::clearCache();
    auto w = makeWindow();
    w->show(Pane::lock);
    settle();
    auto* pane = lockPane(*w);
    auto thumbs = pane->thumbnails();
    ASSERT_EQ(thumbs.size(), 2u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !thumbs[0]->loading() && !thumbs[1]->loading(); }, 10000));
    EXPECT_TRUE(thumbs[0]->hasImage());
    EXPECT_FALSE(thumbs[1]->hasImage()) << "unreadable: placeholder";
    const int decodes = PhotoThumbnail::decodeCount();
    EXPECT_EQ(PhotoThumbnail::image(a).size(), PhotoThumbnail::kSize);
    EXPECT_EQ(PhotoThumbnail::decodeCount(), decodes) << "cached by path and time";
    std::filesystem::last_write_time(a, std::filesystem::last_write_time(a) + std::chrono::seconds(5));
    PhotoThumbnail::image(a);
    EXPECT_EQ(PhotoThumbnail::decodeCount(), decodes + 1) << "a changed file is read again";
    {
        // Made without reading the file: the placeholder shows until the
        // worker's decode comes back.
        PhotoThumbnail fresh(a);
        EXPECT_TRUE(fresh.loading());
        EXPECT_FALSE(fresh.hasImage());
        ASSERT_TRUE(QTest::qWaitFor([&] { return fresh.hasImage(); }, 10000));
    }

    auto* button = qobject_cast<QPushButton*>(thumbs[1]->parentWidget());
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->toolTip(), "Open b.jpg");
    button->click();
    EXPECT_EQ(opened, std::vector<std::filesystem::path>{b});

    photos.clear();
    w->model().refresh();
    settle();
    EXPECT_TRUE(pane->thumbnails().empty());
    EXPECT_NE(pane->photosBlock()->findChild<QLabel*>(), nullptr);
    bool saysNone = false;
    for (auto* l : pane->photosBlock()->findChildren<QLabel*>()) saysNone |= l->text() == "No photos captured yet";
    EXPECT_TRUE(saysNone);
    w->window()->close();
}

TEST_F(SettingsWindowTest, TheWallpaperPickerAndTheFilePanelImportWhatIsChosen) {
    const auto sea = root() / "walls" / "Sea.png";
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(Qt::blue);
    std::filesystem::create_directories(sea.parent_path());
    ASSERT_TRUE(picture.save(QString::fromStdString(sea.string()), "PNG"));

    auto model = makeModel();
    model->openBackgroundMediaPanel(std::nullopt, false);
    EXPECT_EQ(model->mediaPanel(), nullptr) << "no window: nothing";

    auto w = makeWindow();
    auto& m = w->model();
    w->show(Pane::lock);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w->window()));
    m.environment().wallpaperAssets = [&] {
        return std::vector<SystemWallpaperAsset>{{"Sea", sea, std::nullopt, false}};
    };
    m.chooseAppleWallpaper();
    QPointer<WallpaperPicker> picker = m.wallpaperPicker();
    ASSERT_TRUE(picker);
    EXPECT_EQ(picker->parentWidget(), w->window());
    EXPECT_EQ(picker->windowModality(), Qt::WindowModal);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(picker));
    ASSERT_EQ(picker->tiles().size(), 1u);
    QTest::mousePress(picker->tiles()[0], Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return m.importsRunning() == 0; }, 10000));
    EXPECT_EQ(services->defaults().string("backgroundEffectKind"), "media");
    EXPECT_EQ(services->settings.backgroundMediaDisplayName(), "Sea.png");
    QTRY_VERIFY(!picker);
    EXPECT_EQ(m.wallpaperPicker(), nullptr);

    // No wallpapers: the file panel opens on the system's folder instead.
    m.environment().wallpaperAssets = [] { return std::vector<SystemWallpaperAsset>{}; };
    m.chooseAppleWallpaper();
    QPointer<QFileDialog> panel = m.mediaPanel();
    ASSERT_TRUE(panel);
    EXPECT_TRUE(panel->filter() & QDir::Hidden) << "the system's folder, hidden files shown";
    panel->reject();
    QTRY_VERIFY(!panel);

    services->defaults().setString("backgroundEffectKind", "blur");
    m.openBackgroundMediaPanel(std::nullopt, false);
    panel = m.mediaPanel();
    ASSERT_TRUE(panel);
    emit panel->fileSelected(QString::fromStdString(sea.string()));
    EXPECT_EQ(services->defaults().string("backgroundEffectKind"), "blur") << "the copy is made on a worker";
    ASSERT_TRUE(QTest::qWaitFor([&] { return m.importsRunning() == 0; }, 10000));
    EXPECT_EQ(services->defaults().string("backgroundEffectKind"), "media");
    w->window()->close();
}

TEST_F(SettingsWindowTest, OpeningAFileStartsXdgOpenWithThePathAsOneArgument) {
    const auto bin = root() / "bin";
    const auto record = root() / "argv.txt";
    put(bin / "xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + record.string() +
                              ".tmp\"\nmv \"" + record.string() + ".tmp\" \"" + record.string() + "\"\n");
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    const std::string oldPath = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + oldPath).c_str(), 1);
    const auto tricky = root() / "a b; rm -rf $HOME `x`.jpg";
    EXPECT_FALSE(openWithDesktop("relative.jpg"));
    EXPECT_TRUE(openWithDesktop(tricky));
    ::setenv("PATH", oldPath.c_str(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(record); }, 10000));
    EXPECT_EQ(contents(record), tricky.string() + "\n");
}

// Each pane's symbol is drawn in code, so it does not depend on the desktop's
// icon theme: every one has ink of its own and no two are alike (without a
// theme there used to be letters, two of them the same).
TEST_F(SettingsWindowTest, SidebarSymbolsAreDrawnWithoutAnIconTheme) {
    const QString theme = QIcon::themeName();
    QIcon::setThemeName("tarnwick-no-such-theme");
    auto w = makeWindow();
    const QColor ink = w->window()->palette().color(QPalette::WindowText);
    std::vector<QImage> symbols;
    for (int row = 0; row < w->sidebar()->count(); ++row) {
        QImage image = w->sidebar()->item(row)->icon().pixmap(QSize(22, 22)).toImage();
        image = image.convertToFormat(QImage::Format_ARGB32);
        int inked = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                inked += c.alpha() > 150 && std::abs(c.red() - ink.red()) < 60;
            }
        EXPECT_GT(inked, image.width() * image.height() / 40) << w->sidebar()->item(row)->text().toStdString();
        for (const auto& other : symbols) EXPECT_NE(image, other) << w->sidebar()->item(row)->text().toStdString();
        symbols.push_back(image);
    }
    EXPECT_EQ(symbols.size(), SettingsModel::kAllPanes.size());
    QIcon::setThemeName(theme);
}

TEST_F(SettingsWindowTest, ScreenshotsOfGeneralAndLockScreenInLightAndDark) {
    const std::filesystem::path folder = TARNWICK_SCREENSHOT_DIR;
    std::filesystem::create_directories(folder);
    displays = {"DP-1"};
    cameraList = {{"usb-1", "Desk Cam"}};
    services->settings.setLockShortcuts({{37, 0x1C0000, "L"}, {13, 0x100000, "W"}});
    services->defaults().setString("backgroundEffectKind", "color");
    services->defaults().setString("backgroundColorID", "navy");
    services->defaults().setString("unlockDisplayName", "HDMI-2");
    services->defaults().setBool("capturePhotoOnFailure", true);
    for (const auto& [name, colour] : {std::pair{"a.jpg", Qt::darkCyan}, {"b.jpg", Qt::darkMagenta}}) {
        QImage picture(640, 480, QImage::Format_RGB32);
        picture.fill(colour);
        const auto file = root() / "photos" / name;
        std::filesystem::create_directories(file.parent_path());
        ASSERT_TRUE(picture.save(QString::fromStdString(file.string()), "JPG"));
        photos.push_back(file);
    }
    const QPalette original = QApplication::palette();
    QApplication::setStyle("Fusion");
    struct Tone {
        const char* name;
        QPalette palette;
    };
    // Button and window colours; Qt derives the bevel shades from them.
    QPalette dark(QColor(58, 58, 60), QColor(40, 40, 42));
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        dark.setColor(group, QPalette::WindowText, QColor(235, 235, 235));
        dark.setColor(group, QPalette::Text, QColor(235, 235, 235));
        dark.setColor(group, QPalette::ButtonText, QColor(235, 235, 235));
        dark.setColor(group, QPalette::Base, QColor(30, 30, 32));
        dark.setColor(group, QPalette::Highlight, QColor(10, 132, 255));
        dark.setColor(group, QPalette::PlaceholderText, QColor(150, 150, 150));
    }
    dark.setColor(QPalette::Disabled, QPalette::WindowText, QColor(120, 120, 120));
    dark.setColor(QPalette::Disabled, QPalette::Text, QColor(120, 120, 120));
    dark.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(120, 120, 120));
    dark.setColor(QPalette::Disabled, QPalette::Base, QColor(40, 40, 42));
    const std::unique_ptr<QStyle> fusion(QStyleFactory::create("Fusion"));
    for (const auto& tone : {Tone{"light", fusion->standardPalette()}, Tone{"dark", dark}}) {
        QApplication::setPalette(tone.palette);
        auto w = makeWindow();
        for (auto pane : {Pane::general, Pane::lock}) {
            w->show(pane);
            ASSERT_TRUE(QTest::qWaitForWindowExposed(w->window()));
            settle();
            // The top of the page, then the rest of it a screen at a time.
            SettingsForm* form = pane == Pane::general ? general(*w)->form() : lockPane(*w)->form();
            auto* bar = form->verticalScrollBar();
            for (int page = 0;; ++page) {
                bar->setValue(page * bar->pageStep());
                settle();
                const auto file = folder / (std::string("settings-") + std::string(SettingsModel::rawValue(pane)) +
                                            "-" + tone.name + (page ? "-" + std::to_string(page + 1) : "") + ".png");
                const QImage shot = w->window()->grab().toImage().convertToFormat(QImage::Format_RGB32);
                ASSERT_TRUE(shot.save(QString::fromStdString(file.string()), "PNG")) << file;
                if (page == 0) expectSettingsPicture(shot, *w, tone.palette, file.filename().string());
                if (bar->value() >= bar->maximum()) break;
            }
        }
        w->window()->close();
    }
    QApplication::setPalette(original);
}

}  // namespace
}  // namespace tarnwick
