// The shortcut recorder: key presses as Qt delivers them, turned into stored
// shortcuts or refused with a beep; its states, texts and colours; and
// pictures of it in light and dark under the build folder (screenshots/).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QTest>
#include <QVBoxLayout>
#include <filesystem>
#include <optional>
#include <vector>

#include "HotKeys/ShortcutRecorder.h"
#include "Views/ShortcutRecorderView.h"

namespace tarnwick {
namespace {

QApplication& app() {
    static QApplication* instance = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "shortcut_recorder_tests";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *instance;
}

constexpr auto kCtrl = Qt::ControlModifier;
constexpr auto kAlt = Qt::AltModifier;
constexpr auto kMeta = Qt::MetaModifier;
constexpr auto kShift = Qt::ShiftModifier;
constexpr auto kKeypad = Qt::KeypadModifier;

class ShortcutRecorderTest : public ::testing::Test {
protected:
    void SetUp() override { app(); }

    // A recorder that logs what it reports, in order; owned by `parent` when given.
    ShortcutRecorderView* makeView(LockShortcut shortcut, QWidget* parent) {
        auto* v = new ShortcutRecorderView(std::move(shortcut), parent, [this] { ++beeps; });
        v->onChange = [this](const LockShortcut& s) { events.push_back("change " + s.displayText()); };
        v->onRecordingChange = [this](bool r) { events.push_back(r ? "recording" : "idle"); };
        return v;
    }
    std::unique_ptr<ShortcutRecorderView> makeView(LockShortcut shortcut) {
        return std::unique_ptr<ShortcutRecorderView>(makeView(std::move(shortcut), nullptr));
    }

    static void press(QWidget& w, int key, Qt::KeyboardModifiers mods, quint32 nativeKeysym = 0) {
        QKeyEvent event(QEvent::KeyPress, key, mods, 0, nativeKeysym, 0);
        QCoreApplication::sendEvent(&w, &event);
    }

    static std::string shown(const ShortcutRecorderView& v) { return v.label()->text().toStdString(); }

    int beeps = 0;
    std::vector<std::string> events;
};

TEST_F(ShortcutRecorderTest, KeyPressesRecordOrAreRefused) {
    enum class Outcome { recorded, refused, cancelled, waiting };
    struct Case {
        const char* name;
        int key;
        Qt::KeyboardModifiers mods;
        quint32 nativeKeysym;
        Outcome outcome;
        LockShortcut expected;  // for recorded
    };
    const Case cases[] = {
        {"control-alt-super-L", Qt::Key_L, kCtrl | kAlt | kMeta, 0, Outcome::recorded, {37, 0x1C0000, "L"}},
        {"shift-A", Qt::Key_A, kShift, 0, Outcome::refused, {}},
        {"A without modifiers", Qt::Key_A, {}, 0, Outcome::refused, {}},
        {"super-space", Qt::Key_Space, kMeta, 0, Outcome::recorded, {49, 0x100000, "Space"}},
        {"alt-super-left", Qt::Key_Left, kAlt | kMeta, 0, Outcome::recorded, {123, 0x180000, "←"}},
        {"shift-super-A", Qt::Key_A, kShift | kMeta, 0, Outcome::recorded, {0, 0x120000, "A"}},
        {"control-return", Qt::Key_Return, kCtrl, 0, Outcome::recorded, {36, 0x40000, "↩"}},
        {"super-tab is not a focus move", Qt::Key_Tab, kMeta, 0, Outcome::recorded, {48, 0x100000, "⇥"}},
        {"control-shift-tab", Qt::Key_Backtab, kCtrl | kShift, 0, Outcome::recorded, {48, 0x60000, "⇥"}},
        {"control-backspace", Qt::Key_Backspace, kCtrl, 0, Outcome::recorded, {51, 0x40000, "⌫"}},
        {"control-delete", Qt::Key_Delete, kCtrl, 0, Outcome::recorded, {117, 0x40000, "⌦"}},
        {"control-F5 has no characters", Qt::Key_F5, kCtrl, 0, Outcome::recorded, {96, 0x40000, "Key 96"}},
        {"control-keypad-1", Qt::Key_1, kCtrl | kKeypad, 0, Outcome::recorded, {83, 0x40000, "1"}},
        {"control-keypad-plus", Qt::Key_Plus, kCtrl | kKeypad, 0, Outcome::recorded, {69, 0x40000, "+"}},
        // Shift turns the 1 key into "!"; the stored key is still the 1 key.
        {"control-shift-1", Qt::Key_Exclam, kCtrl | kShift, 0x21, Outcome::recorded, {18, 0x60000, "1"}},
        {"control-semicolon", Qt::Key_Semicolon, kCtrl, 0, Outcome::recorded, {41, 0x40000, ";"}},
        // The native keysym names the key on the user's layout (here a German Y
        // where Qt's key says Z); the label is what the user pressed.
        {"native keysym wins", Qt::Key_Z, kCtrl | kAlt, 0x79, Outcome::recorded, {16, 0xC0000, "Y"}},
        {"control with a key that has no stored code", Qt::Key_VolumeUp, kCtrl, 0, Outcome::refused, {}},
        {"control-e-acute has no stored code", Qt::Key_Eacute, kCtrl, 0xe9, Outcome::refused, {}},
        {"control on its own", Qt::Key_Control, kCtrl, 0, Outcome::waiting, {}},
        {"super on its own", Qt::Key_Super_L, kMeta, 0xffeb, Outcome::waiting, {}},
        {"escape", Qt::Key_Escape, {}, 0, Outcome::cancelled, {}},
        {"control-escape cancels too", Qt::Key_Escape, kCtrl, 0, Outcome::cancelled, {}},
    };
    const LockShortcut before{12, 0x100000, "Q"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A shown window with a second focusable control, so that a Tab could move the focus away.
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* view = makeView(before, &window);
        layout->addWidget(view);
        layout->addWidget(new QLabel("elsewhere", &window));
        layout->itemAt(1)->widget()->setFocusPolicy(Qt::StrongFocus);
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        beeps = 0;
        view->beginRecording();
        ASSERT_TRUE(view->hasFocus());
        events.clear();
        press(*view, c.key, c.mods, c.nativeKeysym);
        switch (c.outcome) {
            case Outcome::recorded:
                EXPECT_EQ(view->shortcut(), c.expected);
                EXPECT_EQ(events, (std::vector<std::string>{"change " + c.expected.displayText(), "idle"}));
                EXPECT_EQ(shown(*view), c.expected.displayText());
                EXPECT_EQ(beeps, 0);
                break;
            case Outcome::refused:
            case Outcome::waiting:
                EXPECT_EQ(beeps, c.outcome == Outcome::refused ? 1 : 0);
                EXPECT_TRUE(view->isRecording());
                EXPECT_TRUE(events.empty());
                EXPECT_EQ(view->shortcut(), before);
                EXPECT_EQ(shown(*view), "Type shortcut…");
                break;
            case Outcome::cancelled:
                EXPECT_EQ(beeps, 0);
                EXPECT_EQ(events, (std::vector<std::string>{"idle"}));
                EXPECT_EQ(view->shortcut(), before);
                EXPECT_EQ(shown(*view), "⌘Q");
                break;
        }
    }
}

TEST_F(ShortcutRecorderTest, KeysAreLeftAloneWhileNotRecording) {
    QWidget parent;
    int parentKeys = 0;
    struct KeySink : QObject {
        int* count;
        explicit KeySink(int* c) : count(c) {}
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::KeyPress) ++*count;
            return false;
        }
    } sink(&parentKeys);
    parent.installEventFilter(&sink);
    auto* view = makeView(LockShortcut::defaultShortcut(), &parent);

    press(*view, Qt::Key_Q, kMeta);
    press(*view, Qt::Key_A, {});
    EXPECT_EQ(view->shortcut(), LockShortcut::defaultShortcut());
    EXPECT_EQ(beeps, 0);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(parentKeys, 2) << "an idle recorder passes keys on to its parent";
}

TEST_F(ShortcutRecorderTest, ClicksFocusAndOwnerUpdatesMoveBetweenIdleAndRecording) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* view = makeView(LockShortcut::defaultShortcut(), &window);
    auto* other = new QLabel("elsewhere", &window);
    other->setFocusPolicy(Qt::StrongFocus);
    layout->addWidget(view);
    layout->addWidget(other);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    QTest::mouseClick(view, Qt::LeftButton);
    EXPECT_TRUE(view->isRecording());
    EXPECT_TRUE(view->hasFocus());
    QTest::mouseClick(view, Qt::LeftButton);
    EXPECT_FALSE(view->isRecording()) << "a second click ends recording";
    EXPECT_EQ(events, (std::vector<std::string>{"recording", "idle"}));

    events.clear();
    view->beginRecording();
    EXPECT_TRUE(view->hasFocus());
    other->setFocus();
    EXPECT_FALSE(view->isRecording()) << "losing the focus ends recording";
    EXPECT_EQ(events, (std::vector<std::string>{"recording", "idle"}));

    // The owner refuses what was recorded (a duplicate, say) and puts its own back.
    events.clear();
    view->beginRecording();
    view->onChange = [&](const LockShortcut& s) {
        events.push_back("change " + s.displayText());
        view->update(LockShortcut::defaultShortcut());
    };
    press(*view, Qt::Key_Q, kMeta);
    EXPECT_EQ(view->shortcut(), LockShortcut::defaultShortcut());
    EXPECT_EQ(shown(*view), "⌃⌥⌘L");
    EXPECT_EQ(events, (std::vector<std::string>{"recording", "change ⌘Q", "idle"}))
        << "the change of state is reported once";

    view->update(LockShortcut::defaultShortcut());
    EXPECT_EQ(events.size(), 3u) << "an update while idle reports nothing";

    // While recording, a window's own shortcut does not take the combination.
    int quits = 0;
    auto* quit = new QAction(&window);
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    QObject::connect(quit, &QAction::triggered, &window, [&] { ++quits; });
    window.addAction(quit);
    view->onChange = {};
    view->beginRecording();
    QTest::keyClick(view, Qt::Key_Q, kCtrl);
    EXPECT_EQ(view->shortcut(), (LockShortcut{12, 0x40000, "Q"}));
    EXPECT_EQ(quits, 0);
    QTest::keyClick(view, Qt::Key_Q, kCtrl);
    EXPECT_EQ(quits, 1) << "once idle, the window's shortcut works again";
}

TEST_F(ShortcutRecorderTest, TextAndColoursFollowTheStateAndThePalette) {
    auto view = makeView({-1, 0, ""});
    const auto labelColour = [&] { return view->label()->palette().color(QPalette::WindowText); };
    EXPECT_EQ(shown(*view), "Click to record");
    EXPECT_EQ(labelColour(), view->palette().color(QPalette::PlaceholderText));
    EXPECT_EQ(view->recorder().border(), ShortcutRecorder::Border::separator);

    view->update(LockShortcut::defaultShortcut());
    EXPECT_EQ(shown(*view), "⌃⌥⌘L");
    EXPECT_EQ(labelColour(), view->palette().color(QPalette::WindowText));

    view->beginRecording();
    EXPECT_EQ(shown(*view), "Type shortcut…");
    EXPECT_EQ(labelColour(), view->palette().color(QPalette::PlaceholderText));
    EXPECT_EQ(view->recorder().border(), ShortcutRecorder::Border::accent);

    // A switch to dark arrives as a new palette; the text takes its colour.
    view->update(LockShortcut::defaultShortcut());
    QPalette dark = view->palette();
    dark.setColor(QPalette::WindowText, QColor(235, 235, 235));
    view->setPalette(dark);
    EXPECT_EQ(labelColour(), QColor(235, 235, 235));

    EXPECT_GE(view->sizeHint().width(), 150);
    EXPECT_EQ(view->sizeHint().height(), 28);
}

TEST(ShortcutKeyLabel, GlyphsFallbackAndKeyNumber) {
    const struct {
        std::int64_t keyCode;
        const char* fallback;
        const char* label;
    } cases[] = {
        {36, "\r", "↩"}, {48, "\t", "⇥"},   {49, " ", "Space"}, {51, "", "⌫"},         {53, "", "⎋"},
        {117, "", "⌦"},  {123, "", "←"},    {124, "", "→"},     {125, "", "↓"},        {126, "", "↑"},
        {0, "a", "a"},   {12, " Q\n", "Q"}, {96, "", "Key 96"}, {50, " \t", "Key 50"},
    };
    for (const auto& c : cases) EXPECT_EQ(shortcutKeyLabel(c.keyCode, c.fallback), c.label) << c.keyCode;
}

TEST_F(ShortcutRecorderTest, ScreenshotsOfEachStateInLightAndDark) {
    const std::filesystem::path folder = TARNWICK_SCREENSHOT_DIR;
    std::filesystem::create_directories(folder);
    struct Tone {
        const char* name;
        QColor window, base, text, placeholder, mid, highlight;
    };
    const Tone tones[] = {
        {"light", QColor(236, 236, 236), QColor(255, 255, 255), QColor(30, 30, 30), QColor(128, 128, 128),
         QColor(200, 200, 200), QColor(10, 110, 230)},
        {"dark", QColor(40, 40, 42), QColor(30, 30, 30), QColor(235, 235, 235), QColor(150, 150, 150),
         QColor(80, 80, 80), QColor(10, 132, 255)},
    };
    for (const auto& tone : tones) {
        QWidget window;
        QPalette palette = window.palette();
        palette.setColor(QPalette::Window, tone.window);
        palette.setColor(QPalette::Base, tone.base);
        palette.setColor(QPalette::WindowText, tone.text);
        palette.setColor(QPalette::PlaceholderText, tone.placeholder);
        palette.setColor(QPalette::Mid, tone.mid);
        palette.setColor(QPalette::Highlight, tone.highlight);
        window.setPalette(palette);
        window.setAutoFillBackground(true);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(16, 16, 16, 16);
        auto* unset = new ShortcutRecorderView({-1, 0, ""}, &window, [] {});
        auto* set = new ShortcutRecorderView(LockShortcut::defaultShortcut(), &window, [] {});
        auto* recording = new ShortcutRecorderView(LockShortcut::defaultShortcut(), &window, [] {});
        for (auto* v : {unset, set, recording}) layout->addWidget(v);
        window.resize(220, 0);
        window.show();
        recording->beginRecording();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        EXPECT_EQ(shown(*unset), "Click to record");
        EXPECT_EQ(shown(*set), "⌃⌥⌘L");
        EXPECT_EQ(shown(*recording), "Type shortcut…");

        const auto file = folder / (std::string("shortcut-recorder-") + tone.name + ".png");
        ASSERT_TRUE(window.grab().save(QString::fromStdString(file.string()), "PNG")) << file;
        EXPECT_FALSE(QImage(QString::fromStdString(file.string())).isNull());
    }
}

}  // namespace
}  // namespace tarnwick
