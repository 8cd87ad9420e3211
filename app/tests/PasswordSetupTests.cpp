// The password setup window: its presenter's rules, the real window driven
// like a user drives it, and the whole first run through the application
// delegate with the real lock screen. Everything runs on a virtual X server
// with two monitors that the test starts itself.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QClipboard>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleFactory>
#include <QTest>
#include <filesystem>

#include "App/AppDelegate.h"
#include "Auth/PasswordStore.h"
#include "Lock/LockScreenFactory.h"
#include "Lock/LockWindow.h"
#include "Settings/AppSettings.h"
#include "Setup/PasswordSetupModel.h"
#include "Setup/SegmentedControl.h"
#include "Setup/SetupWindowController.h"
#include "ShellTestSupport.h"
#include "Storage/SupportFolder.h"
#include "ChildProcesses.h"
#include "Views/PINInputView.h"

// Last: Xlib's macros (Status, None, ...) would clash with the names above.
#include <X11/Xlib.h>

#include "X11Monitors.h"

namespace tarnwick {
namespace {

struct World {
    test::VirtualDisplay server;
    Display* other = nullptr;  // another client of the same server
    QApplication* app = nullptr;

    World() {
        if (!server.start()) return;
        other = XOpenDisplay(server.name().c_str());
        if (!other) return;
        test::setMonitor(other, "L", 0, 1500, 1000, true);
        test::setMonitor(other, "R", 1500, 1500, 1000, false);
        setenv("DISPLAY", server.name().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("XDG_SESSION_TYPE");
        static int argc = 1;
        static char name[] = "setup_tests";
        static char* argv[] = {name, nullptr};
        app = new QApplication(argc, argv);
        QApplication::setStyle(QStyleFactory::create("Fusion"));
        QApplication::setQuitOnLastWindowClosed(false);
    }

    // What another program gets when it tries to take the keyboard now.
    int grabKeyboard() {
        const int result =
            XGrabKeyboard(other, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync, CurrentTime);
        if (result == GrabSuccess) XUngrabKeyboard(other, CurrentTime);
        XSync(other, False);
        return result;
    }
};

World& world() {
    static World* w = new World;
    return *w;
}

crypto::SecretBytes bytes(std::string_view text) {
    return crypto::SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The store's check of a credential typed as plain text.
CredentialMatch checkText(const PasswordStore& store, std::string_view text) {
    const auto* begin = reinterpret_cast<const std::uint8_t*>(text.data());
    return store.check(crypto::SecretBytes(std::span<const std::uint8_t>(begin, text.size())));
}

class SetupTest : public test::ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        ASSERT_NE(world().app, nullptr) << "no virtual X server";
        ASSERT_TRUE(QTest::qWaitFor([] { return QGuiApplication::screens().size() == 2; }, 5000));
        SupportFolder::ensureExists();
        storeHolder_.emplace(recordFile(), 1);
    }

    std::filesystem::path recordFile() const { return SupportFolder::path() / "password.json"; }
    AppSettings& settings() { return services->settings; }

    Defaults& defaults() { return services->defaults(); }
    std::string storedStyle() { return defaults().string(AppSettings::unlockStyleKey).value_or("(none)"); }
    std::int64_t storedPinLength() { return defaults().integer(AppSettings::pinLengthKey).value_or(-1); }

    // A test store hashes with a single round.
    PasswordStore& store() { return *storeHolder_; }
    std::optional<PasswordStore> storeHolder_;
};

// ---- The presenter --------------------------------------------------------------

TEST_F(SetupTest, TitleFollowsWhetherAUsableRecordExists) {
    PasswordSetupModel model(store(), settings());
    EXPECT_EQ(model.title(), "Set Up Tarnwick") << "no record";
    store().save("secret");
    EXPECT_EQ(model.title(), "Change Passcode");
    const auto good = contents(recordFile());
    for (const std::int64_t iterations : {0, 1000001}) {
        auto j = nlohmann::json::parse(good);
        j["iterations"] = iterations;
        put(recordFile(), j.dump());
        EXPECT_EQ(model.title(), "Set Up Tarnwick") << iterations;
    }
    put(recordFile(), "{not json");
    EXPECT_EQ(model.title(), "Set Up Tarnwick") << "undecodable";
}

TEST_F(SetupTest, OpensOnTheStoredUnlockStyle) {
    struct Case {
        std::optional<std::string> style;
        std::optional<std::int64_t> length;
        int index;
        std::string instruction;
    };
    const std::vector<Case> cases{
        {std::nullopt, std::nullopt, 0, "Enter a 4-digit PIN"},
        {"password", 6, 0, "Enter a 4-digit PIN"},
        {"pin", 6, 2, "Enter a 6-digit PIN"},
        {"pin", 4, 1, "Enter a 4-digit PIN"},
        {"pin", std::nullopt, 1, "Enter a 4-digit PIN"},
        {"pin", 5, 1, "Enter a 4-digit PIN"},
    };
    for (const auto& c : cases) {
        defaults().removeAll();
        if (c.style) defaults().setString(AppSettings::unlockStyleKey, *c.style);
        if (c.length) defaults().setInteger(AppSettings::pinLengthKey, *c.length);
        PasswordSetupModel model(store(), settings());
        EXPECT_EQ(model.styleIndex(), c.index) << c.style.value_or("none") << " " << c.length.value_or(0);
        EXPECT_EQ(model.instruction(), c.instruction);
    }
}

TEST_F(SetupTest, PasswordsAreCheckedByCharactersAndSavedAsTypedBytes) {
    struct Case {
        const char* what;
        std::string password, confirmation;
        std::string status;  // empty: saved
    };
    const std::string eAcute = "\xC3\xA9", eCombining = "e\xCC\x81";
    const std::vector<Case> cases{
        {"three characters, confirmed", "abc", "abc", "Password must be at least 4 characters."},
        {"too short wins over a mismatch", "abc", "xyz", "Password must be at least 4 characters."},
        {"one character differs", "abcd", "abce", "Passwords don't match."},
        {"four characters", "abcd", "abcd", ""},
        {"four emoji", "\xF0\x9F\x94\x92\xF0\x9F\x90\x88\xF0\x9F\x8C\x8A\xF0\x9F\x8E\xB2",
         "\xF0\x9F\x94\x92\xF0\x9F\x90\x88\xF0\x9F\x8C\x8A\xF0\x9F\x8E\xB2", ""},
        {"three decomposed letters are three characters", eCombining + eCombining + eCombining,
         eCombining + eCombining + eCombining, "Password must be at least 4 characters."},
        // Canonically equivalent, but not the bytes the record would hash: the
        // lock screen would later refuse what the user was told they set.
        {"precomposed against decomposed", eAcute + "tre", eCombining + "tre", "Passwords don't match."},
        {"leading and trailing spaces", " pa ", " pa ", ""},
    };
    for (const auto& c : cases) {
        defaults().removeAll();
        std::filesystem::remove(recordFile());
        PasswordSetupModel model(store(), settings());
        const auto result = model.savePassword(bytes(c.password), bytes(c.confirmation));
        if (c.status.empty()) {
            ASSERT_EQ(result.outcome, PasswordSetupModel::Outcome::saved) << c.what << ": " << model.status();
            EXPECT_EQ(checkText(store(), c.password), CredentialMatch::password) << c.what;
            EXPECT_EQ(checkText(store(), result.recoveryCode), CredentialMatch::recovery) << c.what;
            EXPECT_EQ(storedStyle(), "password") << c.what;
            EXPECT_EQ(storedPinLength(), 4) << c.what;
        } else {
            EXPECT_EQ(result.outcome, PasswordSetupModel::Outcome::refused) << c.what;
            EXPECT_EQ(model.status(), c.status) << c.what;
            EXPECT_FALSE(std::filesystem::exists(recordFile())) << c.what;
        }
    }
    // The spaces are part of the password.
    EXPECT_EQ(checkText(store(), "pa"), CredentialMatch::none);
    EXPECT_EQ(checkText(store(), " pa"), CredentialMatch::none);
}

TEST_F(SetupTest, APinIsEnteredTwiceAndAMismatchStartsOver) {
    PasswordSetupModel model(store(), settings());
    model.selectStyle(2);
    EXPECT_EQ(model.instruction(), "Enter a 6-digit PIN");
    EXPECT_EQ(model.enterPin(bytes("123456")).outcome, PasswordSetupModel::Outcome::rebuild);
    EXPECT_EQ(model.instruction(), "Re-enter your PIN");
    EXPECT_EQ(model.enterPin(bytes("123457")).outcome, PasswordSetupModel::Outcome::rebuild);
    EXPECT_EQ(model.status(), "Those PINs didn't match. Try again.");
    EXPECT_EQ(model.instruction(), "Enter a 6-digit PIN") << "back to the first entry";

    EXPECT_EQ(model.enterPin(bytes("654321")).outcome, PasswordSetupModel::Outcome::rebuild);
    EXPECT_EQ(model.status(), "") << "a first entry clears the status";
    // Away to the password and back: the held entry is gone.
    model.selectStyle(0);
    model.selectStyle(2);
    EXPECT_FALSE(model.holdsFirstPin());
    EXPECT_EQ(model.instruction(), "Enter a 6-digit PIN");
    EXPECT_EQ(model.enterPin(bytes("654321")).outcome, PasswordSetupModel::Outcome::rebuild);
    const auto saved = model.enterPin(bytes("654321"));
    ASSERT_EQ(saved.outcome, PasswordSetupModel::Outcome::saved);
    EXPECT_EQ(storedStyle(), "pin");
    EXPECT_EQ(storedPinLength(), 6);
    EXPECT_EQ(checkText(store(), "654321"), CredentialMatch::password);
    EXPECT_EQ(checkText(store(), saved.recoveryCode), CredentialMatch::recovery);
}

TEST_F(SetupTest, AFailedSaveSaysWhyAndChangesNothing) {
    PasswordStore broken(recordFile(), 1, [](std::span<std::uint8_t>) { return false; });
    defaults().setString(AppSettings::unlockStyleKey, "pin");
    defaults().setInteger(AppSettings::pinLengthKey, 6);
    PasswordSetupModel model(broken, settings());
    model.selectStyle(0);
    const auto result = model.savePassword(bytes("abcd"), bytes("abcd"));
    EXPECT_EQ(result.outcome, PasswordSetupModel::Outcome::failed);
    EXPECT_EQ(model.status(), "Couldn't save: Couldn't generate secure random data.");
    EXPECT_FALSE(std::filesystem::exists(recordFile()));
    EXPECT_EQ(storedStyle(), "pin");
    EXPECT_EQ(storedPinLength(), 6);
}

// ---- The window ---------------------------------------------------------------------

class SetupWindowTest : public SetupTest {
protected:
    std::vector<std::string> codes;
    std::unique_ptr<SetupWindowController> make() {
        return std::make_unique<SetupWindowController>(store(), settings(),
                                                       [this](const std::string& code) { codes.push_back(code); });
    }

    static void clickSegment(SetupWindowController& c, int index) {
        QTest::mouseClick(c.segments()->segment(index), Qt::LeftButton);
        // What the event loop would do next: the replaced content goes.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Taps the digits on the keypad, then lets the entry be handled.
    static void tapPin(SetupWindowController& c, const std::string& digits, bool complete = true) {
        QPointer<PINInputView> pad = c.pinView();
        ASSERT_NE(pad, nullptr);
        for (char d : digits) {
            QPushButton* key = nullptr;
            for (auto* b : pad->keypadButtons()) {
                if (b->text() == QString(QChar(d))) key = b;
            }
            ASSERT_NE(key, nullptr) << d;
            QTest::mouseClick(key, Qt::LeftButton);
        }
        if (!complete) return;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return c.pinView() != pad || !c.window()->isVisible() || !pad || pad->filledDots() == 0; }, 2000));
    }
};

TEST_F(SetupWindowTest, APasswordTypedTwiceIsSavedAndTheCodeHandedOverOnce) {
    auto c = make();
    EXPECT_EQ(c->window()->windowTitle(), "Set Up Tarnwick");
    EXPECT_FALSE(c->window()->isVisible()) << "hidden until shown";
    c->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(c->window()));
    EXPECT_EQ(c->window()->width(), 420);
    EXPECT_EQ(c->passwordField()->placeholderText(), "Password");
    EXPECT_EQ(c->confirmField()->placeholderText(), "Confirm password");
    ASSERT_NE(c->saveButton(), nullptr);
    EXPECT_EQ(c->saveButton()->text(), "Save Password");
    EXPECT_EQ(c->segments()->selectedSegment(), 0);
    EXPECT_EQ(c->pinView(), nullptr);

    QTest::keyClicks(c->passwordField(), "abc");
    QTest::keyClicks(c->confirmField(), "abc");
    QTest::mouseClick(c->saveButton(), Qt::LeftButton);
    EXPECT_EQ(c->statusLabel()->text(), "Password must be at least 4 characters.");
    EXPECT_TRUE(c->statusLabel()->isVisible());
    EXPECT_TRUE(c->window()->isVisible());

    c->passwordField()->setText(" pass word ");
    c->confirmField()->setText(" pass word ");
    QTest::keyClick(c->confirmField(), Qt::Key_Return);
    EXPECT_FALSE(c->window()->isVisible()) << "a save closes the window";
    ASSERT_EQ(codes.size(), 1u);
    EXPECT_EQ(checkText(store(), " pass word "), CredentialMatch::password);
    EXPECT_EQ(checkText(store(), codes[0]), CredentialMatch::recovery);
    EXPECT_TRUE(c->passwordField()->text().isEmpty()) << "no typed secret stays in the closed window";
    EXPECT_EQ(storedStyle(), "password");
}

TEST_F(SetupWindowTest, TheCloseButtonSavesNothingAndCallsNothing) {
    auto c = make();
    c->show();
    c->passwordField()->setText("abcd");
    c->confirmField()->setText("abcd");
    c->window()->close();
    QCoreApplication::processEvents();
    EXPECT_FALSE(c->window()->isVisible());
    EXPECT_TRUE(codes.empty());
    EXPECT_FALSE(std::filesystem::exists(recordFile()));
    EXPECT_NE(c->window(), nullptr) << "the window stays with its controller";
}

TEST_F(SetupWindowTest, ASixDigitPinOnTheKeypadIsConfirmedAndStored) {
    store().save("old");
    auto c = make();
    EXPECT_EQ(c->window()->windowTitle(), "Change Passcode");
    c->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(c->window()));
    const int top = c->window()->frameGeometry().top();
    const int left = c->window()->frameGeometry().left();
    const int passwordHeight = c->window()->height();

    clickSegment(*c, 2);
    ASSERT_NE(c->pinView(), nullptr);
    EXPECT_EQ(c->pinView()->length(), 6);
    EXPECT_EQ(c->instructionLabel()->text(), "Enter a 6-digit PIN");
    EXPECT_EQ(c->saveButton(), nullptr) << "a complete PIN acts at once";
    EXPECT_GT(c->window()->height(), passwordHeight) << "the keypad is taller than the fields";
    EXPECT_EQ(c->window()->frameGeometry().top(), top) << "grows downwards from a fixed top edge";
    EXPECT_EQ(c->window()->frameGeometry().left(), left);

    tapPin(*c, "123456");
    EXPECT_EQ(c->instructionLabel()->text(), "Re-enter your PIN");
    EXPECT_EQ(c->pinView()->filledDots(), 0) << "a fresh, empty keypad";
    tapPin(*c, "123450");
    EXPECT_EQ(c->statusLabel()->text(), "Those PINs didn't match. Try again.");
    EXPECT_TRUE(c->statusLabel()->isVisible());
    EXPECT_EQ(c->instructionLabel()->text(), "Enter a 6-digit PIN");
    EXPECT_TRUE(codes.empty());

    tapPin(*c, "246802");
    EXPECT_EQ(c->statusLabel()->text(), "") << "the first entry clears the status";
    tapPin(*c, "246802");
    ASSERT_TRUE(QTest::qWaitFor([&] { return codes.size() == 1; }, 2000));
    EXPECT_FALSE(c->window()->isVisible());
    EXPECT_EQ(storedStyle(), "pin");
    EXPECT_EQ(storedPinLength(), 6);
    EXPECT_EQ(checkText(store(), "246802"), CredentialMatch::password);
    EXPECT_EQ(checkText(store(), "old"), CredentialMatch::none) << "replaced whole";

    // Back to the password: the window shrinks from the same top edge.
    c->show();
    const int pinTop = c->window()->frameGeometry().top();
    clickSegment(*c, 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(c->window()->height(), passwordHeight);
    EXPECT_EQ(c->window()->frameGeometry().top(), pinTop);
}

TEST_F(SetupWindowTest, SwitchingStylesDropsAHeldPin) {
    auto c = make();
    c->show();
    clickSegment(*c, 1);
    tapPin(*c, "1234");
    EXPECT_EQ(c->instructionLabel()->text(), "Re-enter your PIN");
    clickSegment(*c, 0);
    clickSegment(*c, 1);
    EXPECT_EQ(c->instructionLabel()->text(), "Enter a 4-digit PIN");
    EXPECT_EQ(c->statusLabel()->text(), "");
    EXPECT_EQ(c->pinView()->length(), 4);
}

// The window in each mode, in a light and a dark desktop theme, for review by eye.
TEST_F(SetupWindowTest, ScreenshotsOfEveryModeInLightAndDark) {
    const std::filesystem::path folder = TARNWICK_SCREENSHOT_DIR;
    std::filesystem::create_directories(folder);
    const QPalette light = QApplication::style()->standardPalette();
    QPalette dark = light;
    dark.setColor(QPalette::Window, QColor(40, 40, 42));
    dark.setColor(QPalette::WindowText, QColor(236, 236, 236));
    dark.setColor(QPalette::Base, QColor(30, 30, 32));
    dark.setColor(QPalette::Text, QColor(236, 236, 236));
    dark.setColor(QPalette::Button, QColor(58, 58, 60));
    dark.setColor(QPalette::ButtonText, QColor(236, 236, 236));
    dark.setColor(QPalette::PlaceholderText, QColor(236, 236, 236, 110));
    const char* modes[] = {"password", "pin4", "pin6"};
    for (const auto& [tone, palette] : {std::pair{"light", light}, std::pair{"dark", dark}}) {
        QApplication::setPalette(palette);
        for (int index = 0; index < 3; ++index) {
            auto c = make();
            c->show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(c->window()));
            if (index != 0) clickSegment(*c, index);
            if (index == 0 && std::string(tone) == "dark") {
                // One picture with the status line in use.
                c->passwordField()->setText("abcd");
                c->confirmField()->setText("abce");
                QTest::mouseClick(c->saveButton(), Qt::LeftButton);
            }
            if (index == 2) tapPin(*c, "1", false);
            QCoreApplication::processEvents();
            const auto file = folder / ("setup-" + std::string(modes[index]) + "-" + tone + ".png");
            ASSERT_TRUE(c->window()->grab().save(QString::fromStdString(file.string()), "PNG")) << file;
            const QImage image(QString::fromStdString(file.string()));
            EXPECT_EQ(image.width(), 420) << file;
        }
    }
    QApplication::setPalette(light);
}

// ---- The first run, through the application --------------------------------------

class FirstRunTest : public SetupTest {
protected:
    std::unique_ptr<AppDelegate> makeDelegate() {
        AppDelegate::Options o;
        o.store = std::make_unique<PasswordStore>(recordFile(), 1);
        o.makeLocker = lockScreenFactory(*services->platform->biometrics);
        o.makeSetupWindow = setupWindowFactory();
        return std::make_unique<AppDelegate>(services->refs(), std::move(o));
    }

    static SetupWindowController* setupOf(AppDelegate& app) {
        return dynamic_cast<SetupWindowController*>(app.setupWindow());
    }
    static QMessageBox* alert() {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->objectName() == "recoveryCodeAlert" && w->isVisible()) return qobject_cast<QMessageBox*>(w);
        }
        return nullptr;
    }
    static std::vector<LockWindow*> lockWindows() {
        std::vector<LockWindow*> out;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* lw = dynamic_cast<LockWindow*>(w); lw && lw->isVisible()) out.push_back(lw);
        }
        return out;
    }
    static QLineEdit* lockField() {
        for (LockWindow* w : lockWindows()) {
            for (auto* field : w->findChildren<QLineEdit*>()) {
                if (field->isVisible() && field->isEnabled()) return field;
            }
        }
        return nullptr;
    }
    // Types into the lock screen the way the window system delivers keys, so
    // that a window blocked by a modal one would not get them.
    static void typeIntoLock(QLineEdit* field, const std::string& text) {
        QWindow* window = field->window()->windowHandle();
        for (char ch : text) QTest::keyClick(window, ch);
    }
    static void pressReturnInLock(QLineEdit* field) {
        QTest::keyClick(field->window()->windowHandle(), Qt::Key_Return);
    }
};

TEST_F(FirstRunTest, NoRecordThenPasswordThenLockWhileTheCodeIsShownThenRecoveryAsksAgain) {
    auto app = makeDelegate();
    app->deferredLaunchActions();
    SetupWindowController* setup = setupOf(*app);
    ASSERT_NE(setup, nullptr) << "no password yet: the setup window opens";
    ASSERT_TRUE(QTest::qWaitForWindowExposed(setup->window()));
    EXPECT_EQ(setup->window()->windowTitle(), "Set Up Tarnwick");
    EXPECT_EQ(countLog("showPasswordSetup"), 1);

    app->lock(LockTrigger::manual());
    EXPECT_FALSE(app->isLocked()) << "nothing to unlock with yet";

    QTest::keyClicks(setup->passwordField(), "hunter22");
    QTest::keyClicks(setup->confirmField(), "hunter22");
    QTest::mouseClick(setup->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(app->store().isConfigured());
    QMessageBox* box = alert();
    ASSERT_NE(box, nullptr) << "the code is shown";
    EXPECT_EQ(box->text(), "Save your recovery code");
    const QString info = box->informativeText();
    ASSERT_TRUE(info.startsWith("Store this in your password manager:\n\n"));
    ASSERT_TRUE(
        info.endsWith("\n\nIf you ever forget your password, enter this code on the lock screen to set a new one."));
    const std::string code = info.mid(38, 23).toStdString();
    EXPECT_EQ(checkText(app->store(), code), CredentialMatch::recovery) << code;
    // The code can be selected and copied with the usual keys, for a password manager.
    auto* details = box->findChild<QLabel*>("qt_msgbox_informativelabel");
    ASSERT_NE(details, nullptr);
    details->setSelection(38, 23);
    EXPECT_EQ(details->selectedText().toStdString(), code);
    QGuiApplication::clipboard()->clear();
    QTest::keyClick(details, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), code);
    EXPECT_TRUE(details->textInteractionFlags() & Qt::TextSelectableByKeyboard);

    // Locked with the code still on screen: every monitor is covered, the
    // input is ours, and no modal window stands between the keys and the lock.
    ASSERT_EQ(world().grabKeyboard(), GrabSuccess) << "control: free before the lock";
    app->lock(LockTrigger::manual());
    ASSERT_TRUE(app->isLocked());
    EXPECT_EQ(QGuiApplication::modalWindow(), nullptr);
    const auto windows = lockWindows();
    ASSERT_EQ(windows.size(), 2u);
    for (QScreen* screen : QGuiApplication::screens()) {
        EXPECT_TRUE(std::any_of(windows.begin(), windows.end(), [&](LockWindow* w) {
            return w->geometry() == screen->geometry();
        })) << screen->name().toStdString();
    }
    EXPECT_EQ(world().grabKeyboard(), AlreadyGrabbed);
    QLineEdit* field = lockField();
    ASSERT_NE(field, nullptr);
    typeIntoLock(field, "hunter22");
    EXPECT_EQ(field->text(), "hunter22") << "the lock screen takes keys while the alert is open";
    pressReturnInLock(field);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app->isLocked(); }, 5000));
    EXPECT_NE(alert(), nullptr) << "the code is still there after the unlock";
    EXPECT_EQ(world().grabKeyboard(), GrabSuccess);

    // The recovery code unlocks once and asks for a new credential at once.
    app->lock(LockTrigger::manual());
    field = lockField();
    ASSERT_NE(field, nullptr);
    typeIntoLock(field, QString::fromStdString(code).toLower().toStdString());
    pressReturnInLock(field);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app->isLocked(); }, 5000));
    EXPECT_FALSE(app->store().isConfigured()) << "the used code went with the record";
    setup = setupOf(*app);
    ASSERT_NE(setup, nullptr);
    EXPECT_TRUE(setup->window()->isVisible());
    EXPECT_EQ(setup->window()->windowTitle(), "Set Up Tarnwick");
}

}  // namespace
}  // namespace tarnwick

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
