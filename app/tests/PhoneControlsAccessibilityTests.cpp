// The apps the phone may open, as a screen reader and a keyboard user meet
// them: the phone-controls block in a program of its own on a virtual display,
// read over a real accessibility bus. Every row carries its app's name, every
// Remove button its "Remove <name>" label, and each Remove is reached by Tab
// right after the list, removes its app with the space bar or with the
// button's own action, and leaves the keyboard on the Remove now in its place.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QProcess>
#include <QThread>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>

#include "AccessibilityBus.h"
#include "ChildProcesses.h"
#include "QtTestApplication.h"
#include "TempFolder.h"

// Last: Xlib's macros (Bool, Status, None) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

// Failures show names as text.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace tarnwick {
namespace {

using test::AtspiNode;
using test::AtspiTree;

class PhoneControlsOverAtspi : public ::testing::Test {
protected:
    void SetUp() override {
        test::ensureQtApplication();
        if (!display_.start()) GTEST_SKIP() << "Xvfb could not be started";
        ASSERT_TRUE(bus_.start());
        a11y_.emplace(bus_.address(), display_.name());
        ASSERT_TRUE(a11y_->start());

        const auto data = folder_.path() / "data";
        std::filesystem::create_directories(data / "applications");
        for (int i = 1; i <= 3; ++i)
            std::ofstream(data / "applications" / ("app" + std::to_string(i) + ".desktop"))
                << "[Desktop Entry]\nType=Application\nName=App " << i << "\nExec=true\n";
        auto env = a11y_->environment();
        env.insert(QStringLiteral("HOME"), QString::fromStdString(folder_.path().string()));
        env.insert(QStringLiteral("XDG_DATA_HOME"), QString::fromStdString(data.string()));
        env.insert(QStringLiteral("XDG_DATA_DIRS"), QString::fromStdString((folder_.path() / "none").string()));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString((folder_.path() / "config").string()));
        probe_.setProcessEnvironment(env);
        probe_.start(QStringLiteral(TARNWICK_PHONE_CONTROLS_PROBE),
                     {QStringLiteral("app1.desktop"), QStringLiteral("app2.desktop"), QStringLiteral("app3.desktop")});
        ASSERT_TRUE(probe_.waitForStarted(5000));
        ASSERT_EQ(readLine(), "ready");

        auto connection = a11y_->connect();
        ASSERT_TRUE(connection);
        tree_.emplace(*connection);
        // The program joins the bus on its own time.
        ASSERT_TRUE(waitUntil([&] {
            app_ = tree_->application(QStringLiteral("PhoneControlsProbe"));
            return app_ && rows().size() == 3;
        })) << "the window never showed its three rows over the accessibility bus";

        display = XOpenDisplay(display_.name().c_str());
        ASSERT_NE(display, nullptr);
    }
    void TearDown() override {
        if (display != nullptr) XCloseDisplay(display);
        if (probe_.state() != QProcess::NotRunning) {
            probe_.terminate();
            if (!probe_.waitForFinished(5000)) {
                probe_.kill();
                probe_.waitForFinished(5000);
            }
        }
        tree_.reset();
        a11y_.reset();
    }

    std::string readLine() {
        QDeadlineTimer deadline(15000);
        while (!probe_.canReadLine() && !deadline.hasExpired()) probe_.waitForReadyRead(100);
        return probe_.readLine().trimmed().toStdString();
    }
    // The launcher's own list, as the probe reports it.
    std::string launcherApps() {
        probe_.write("apps\n");
        probe_.waitForBytesWritten(1000);
        return readLine();
    }
    // The deadline only bounds a failure.
    static bool waitUntil(const std::function<bool()>& done) {
        QDeadlineTimer deadline(10000);
        while (!done()) {
            if (deadline.hasExpired()) return false;
            QThread::msleep(20);
        }
        return true;
    }

    std::vector<QString> rows() const {
        std::vector<QString> names;
        for (const auto& n :
             tree_->find(*app_, [&](const AtspiNode& n) { return tree_->role(n) == AtspiTree::kRoleListItem; }))
            names.push_back(tree_->name(n));
        return names;
    }
    std::vector<AtspiNode> buttonsNamed(const QString& name) const {
        return tree_->find(*app_, [&](const AtspiNode& n) {
            return tree_->role(n) == AtspiTree::kRolePushButton && tree_->name(n) == name;
        });
    }
    // The widget that has the keyboard (a list's current row shares the
    // focus with its list; the list speaks for both).
    QString focused() const {
        const auto nodes = tree_->find(*app_, [&](const AtspiNode& n) {
            return (tree_->states(n) >> AtspiTree::kStateFocused & 1U) != 0 &&
                   tree_->role(n) != AtspiTree::kRoleListItem;
        });
        return nodes.size() == 1 ? tree_->name(nodes[0]) : QString();
    }
    // One key as the X server's own keyboard types it, then the focus once
    // it has moved off `from` (or as it stands when it never does).
    QString press(KeySym key, const QString& from) {
        const KeyCode code = XKeysymToKeycode(display, key);
        XTestFakeKeyEvent(display, code, True, CurrentTime);
        XTestFakeKeyEvent(display, code, False, CurrentTime);
        XFlush(display);
        QString now;
        waitUntil([&] {
            now = focused();
            return !now.isEmpty() && now != from;
        });
        return now;
    }

    test::VirtualDisplay display_;
    test::TempFolder folder_;
    test::PrivateBus bus_{folder_.path()};
    std::optional<test::AccessibilityBus> a11y_;
    std::optional<AtspiTree> tree_;
    std::optional<AtspiNode> app_;
    QProcess probe_;
    Display* display = nullptr;
};

TEST_F(PhoneControlsOverAtspi, EveryRowCarriesItsAppsNameAndARemoveNamedForIt) {
    EXPECT_EQ(rows(), (std::vector<QString>{"App 1", "App 2", "App 3"}));
    for (const QString name : {"App 1", "App 2", "App 3"}) {
        const auto buttons = buttonsNamed("Remove " + name);
        ASSERT_EQ(buttons.size(), 1u) << "no Remove for " << name.toStdString();
        const auto states = tree_->states(buttons[0]);
        EXPECT_TRUE(states >> AtspiTree::kStateShowing & 1U) << name.toStdString();
        EXPECT_TRUE(states >> AtspiTree::kStateFocusable & 1U) << name.toStdString();
    }
}

TEST_F(PhoneControlsOverAtspi, RemoveIsReachedByTabAndWorksByKeyAndByItsAction) {
    // Tab walks from the list through each row's Remove, in row order, to
    // "Add Apps…".
    std::vector<QString> order{focused()};
    while (order.size() < 8 && order.back() != QStringLiteral("Add Apps\u2026"))
        order.push_back(press(XK_Tab, order.back()));
    const std::vector<QString> expected{"Open on Mac", "Remove App 1", "Remove App 2", "Remove App 3",
                                        "Add Apps\u2026"};
    ASSERT_GE(order.size(), expected.size()) << ::testing::PrintToString(order);
    EXPECT_EQ(std::vector<QString>(order.end() - static_cast<long>(expected.size()), order.end()), expected);

    QString at = order.back();
    for (int i = 0; i < 8 && at != QStringLiteral("Remove App 2"); ++i) at = press(XK_Tab, at);
    ASSERT_EQ(at, "Remove App 2");
    press(XK_space, at);
    ASSERT_TRUE(waitUntil([&] { return rows().size() == 2; }));
    EXPECT_EQ(rows(), (std::vector<QString>{"App 1", "App 3"}));
    EXPECT_EQ(launcherApps(), "App 1|App 3");
    // The keyboard stays in the list's column, on the next row's Remove.
    EXPECT_TRUE(waitUntil([&] { return focused() == QStringLiteral("Remove App 3"); })) << focused().toStdString();

    // What a screen reader does with a button: its action.
    const auto remove = buttonsNamed(QStringLiteral("Remove App 1"));
    ASSERT_EQ(remove.size(), 1u);
    const auto actions = tree_->actions(remove[0]);
    const auto press = std::find(actions.begin(), actions.end(), QStringLiteral("Press"));
    ASSERT_NE(press, actions.end());
    EXPECT_TRUE(tree_->doAction(remove[0], static_cast<int>(press - actions.begin())));
    ASSERT_TRUE(waitUntil([&] { return rows().size() == 1; }));
    EXPECT_EQ(rows(), (std::vector<QString>{"App 3"}));
    EXPECT_EQ(launcherApps(), "App 3");
}

}  // namespace
}  // namespace tarnwick
