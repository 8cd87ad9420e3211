// The panel's root view and window: the sections each tab shows, the height
// rule of the scroll area, the lock button and footer, the tab bar's choices,
// the opening and closing animations, and pictures of every tab, light and
// dark, under <build>/screenshots.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QPointer>
#include <QScrollArea>
#include <QTest>

#include "MenuBar/MenuBarController.h"
#include "MenuBar/PanelLayout.h"
#include "MenuBar/PanelTabBar.h"
#include "MenuBar/PanelWindow.h"
#include "Metrics/MetricsSampler.h"
#include "Platform.h"
#include "Settings/AppSettings.h"
#include "memory/MemorySystemMetrics.h"

namespace tarnwick {
namespace {

// A section of a fixed height, as a section helper would plug in.
QWidget* block(QWidget* parent, int height, const QString& name) {
    auto* w = new PanelText(name, 13, QFont::Medium, PanelTone::primary, parent);
    w->setFixedHeight(height);
    w->setObjectName(name);
    return w;
}

struct Calls {
    int lockNow = 0, setUp = 0, settings = 0, pairing = 0, quit = 0;
};

struct PanelFixture : ::testing::Test {
    PanelFixture() : metrics(std::make_unique<MemorySystemMetrics>()) {
        actions.lockNow = [this] { ++calls.lockNow; };
        actions.setUpPasscode = [this] { ++calls.setUp; };
        actions.openSettings = [this] { ++calls.settings; };
        actions.openPairing = [this] { ++calls.pairing; };
        actions.quit = [this] { ++calls.quit; };
        sections.add(PanelTab::agents, [](const PanelSectionContext&, QWidget* p) { return block(p, 100, "agents"); });
        sections.add(PanelTab::agents, [](const PanelSectionContext&, QWidget* p) { return block(p, 60, "usage"); });
        sections.add(PanelTab::mac, [](const PanelSectionContext&, QWidget* p) { return block(p, 700, "metrics"); });
        // A section with nothing to show hides itself and takes no room.
        sections.add(PanelTab::mac, [](const PanelSectionContext&, QWidget* p) {
            QWidget* w = block(p, 50, "hidden");
            w->hide();
            return w;
        });
    }

    std::unique_ptr<PanelWindow> makeWindow() {
        auto w = std::make_unique<PanelWindow>(state, agents, companion, metrics, actions, sections);
        PanelView* v = w->view();
        v->selectedTab = [this] { return tab; };
        v->selectTab = [this](PanelTab t, bool fromKeyboard, bool reduceMotion) {
            choices.push_back({t, fromKeyboard});
            PanelTabSelection::Change c;
            if (t == tab) return c;
            state.expandedApproval.reset();
            tab = t;
            c.changed = true;
            c.animated = !fromKeyboard && !reduceMotion;
            return c;
        };
        v->badges = [this] { return badges; };
        v->onHeightChanged = [this](double h) { heights.push_back(h); };
        v->refresh();
        return w;
    }

    PanelState state;
    StubAgentStatusProvider agents;
    StubCompanionStatusProvider companion;
    MetricsSampler metrics;
    PanelActions actions;
    PanelSections sections;
    Calls calls;
    PanelTab tab = PanelTab::agents;
    std::vector<std::pair<PanelTab, bool>> choices;
    std::map<PanelTab, PanelTabBadge> badges;
    std::vector<double> heights;
};

TEST_F(PanelFixture, EachTabShowsItsSectionsAndATabWithoutAnyShowsNothing) {
    auto w = makeWindow();
    PanelView* v = w->view();
    ASSERT_EQ(v->sections().size(), 2u);
    EXPECT_EQ(v->sections()[0]->objectName(), "agents");
    EXPECT_EQ(v->sections()[1]->objectName(), "usage");
    QPointer<QWidget> old = v->sections()[0];

    QTest::mouseClick(v->tabBar()->segment(PanelTab::awake), Qt::LeftButton);
    EXPECT_EQ(choices.back(), (std::pair{PanelTab::awake, false}));
    EXPECT_EQ(v->shownTab(), PanelTab::awake);
    EXPECT_TRUE(v->sections().empty());
    EXPECT_TRUE(old && old->isHidden()) << "out of the way at once";
    EXPECT_TRUE(QTest::qWaitFor([&] { return old.isNull(); })) << "and destroyed soon after";
    EXPECT_EQ(v->sectionsHeight(), 4) << "only the inset below";

    // The keyboard reaches the tab bar as plain key events too.
    QTest::keyClick(w.get(), Qt::Key_3, Qt::ControlModifier);
    EXPECT_EQ(choices.back(), (std::pair{PanelTab::mac, true}));
    ASSERT_EQ(v->sections().size(), 2u);
    EXPECT_TRUE(v->sections()[1]->isHidden());
    EXPECT_EQ(v->sectionsHeight(), 704);
    QTest::keyClick(w.get(), Qt::Key_3);
    EXPECT_EQ(choices.size(), 2u) << "a digit without Ctrl does nothing";
}

TEST_F(PanelFixture, SelectingTheShownTabKeepsTheApprovalCardOpen) {
    auto w = makeWindow();
    state.expandedApproval = "claudeCode:1";
    QTest::mouseClick(w->view()->tabBar()->segment(PanelTab::agents), Qt::LeftButton);
    EXPECT_EQ(choices.back(), (std::pair{PanelTab::agents, false}));
    EXPECT_EQ(state.expandedApproval, "claudeCode:1");
    QTest::mouseClick(w->view()->tabBar()->segment(PanelTab::iphone), Qt::LeftButton);
    EXPECT_FALSE(state.expandedApproval);
}

TEST_F(PanelFixture, ScrollAreaFollowsItsContentUpToTheRoomGiven) {
    auto w = makeWindow();
    PanelView* v = w->view();
    const double chrome = v->chromeHeight();
    EXPECT_GT(chrome, 100);
    // Short content: exactly its own height, no scrolling.
    EXPECT_EQ(v->sectionsHeight(), 164);
    EXPECT_EQ(v->scrollHeight(), 164);
    EXPECT_EQ(v->scrollArea()->height(), 164);
    EXPECT_EQ(v->wantedHeight(), chrome + 164 + 12);
    // Tall content scrolls within the room left by the chrome.
    state.maxHeight = 500;
    QTest::keyClick(w.get(), Qt::Key_3, Qt::ControlModifier);
    EXPECT_EQ(v->scrollHeight(), 500 - chrome - 12);
    EXPECT_EQ(v->wantedHeight(), 500);
    // Less room than the chrome: the scroll area vanishes, the chrome stays.
    state.maxHeight = chrome + 5;
    v->refresh();
    EXPECT_EQ(v->scrollHeight(), 0);
    EXPECT_EQ(v->scrollArea()->height(), 0);
    EXPECT_FALSE(heights.empty());
    EXPECT_EQ(heights.back(), chrome + 12);
}

TEST_F(PanelFixture, AGrowingSectionTellsTheOwnerTheNewHeight) {
    auto w = makeWindow();
    PanelView* v = w->view();
    const double before = v->wantedHeight();
    v->sections()[0]->setFixedHeight(140);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !heights.empty() && heights.back() == before + 40; }));
}

TEST_F(PanelFixture, LockButtonAndFooterCallTheirActions) {
    state.lockShortcut = "⌃⌥⌘L";
    auto w = makeWindow();
    w->resize(w->width(), 400);
    w->show();
    PanelView* v = w->view();
    auto* lock = static_cast<LockNowButton*>(v->lockButton());
    EXPECT_EQ(lock->text(), "Lock Now");
    EXPECT_EQ(lock->model().keyCap, "⌃⌥⌘L");
    EXPECT_EQ(lock->accessibleDescription(), "Shortcut ⌃⌥⌘L");
    QTest::mouseClick(lock, Qt::LeftButton, {}, QPoint(150, 20));
    EXPECT_EQ(calls.lockNow, 1);

    state.isPasscodeConfigured = false;
    v->refresh();
    EXPECT_EQ(lock->text(), "Set Up a Passcode…");
    EXPECT_TRUE(lock->model().keyCap.empty()) << "no key cap even with a shortcut";
    QTest::mouseClick(lock, Qt::LeftButton, {}, QPoint(150, 20));
    EXPECT_EQ(calls.lockNow, 1);
    EXPECT_EQ(calls.setUp, 1);

    QTest::mouseClick(v->footerButton(0), Qt::LeftButton);
    QTest::mouseClick(v->footerButton(1), Qt::LeftButton);
    QTest::mouseClick(v->footerButton(2), Qt::LeftButton);
    EXPECT_EQ(v->footerButton(2)->accessibleName(), "Quit Tarnwick");
    QTest::keyClick(w.get(), Qt::Key_Comma, Qt::ControlModifier);
    EXPECT_EQ(calls.settings, 2);
    EXPECT_EQ(calls.pairing, 1);
    EXPECT_EQ(calls.quit, 1);
}

TEST_F(PanelFixture, TabSegmentsSayTheirBadgesAndDrawPillsOnlyWhenThereIsSomethingToShow) {
    badges[PanelTab::agents] = PanelTabBadge{"12", true, "12 active, 12 need approval"};
    badges[PanelTab::awake] = PanelTabBadge{std::nullopt, false, "Keeping the Mac awake"};
    badges[PanelTab::mac] = PanelTabBadge{"", false, "dot"};
    auto w = makeWindow();
    PanelTabBar* bar = w->view()->tabBar();
    EXPECT_TRUE(bar->segment(PanelTab::agents)->showsPill());
    EXPECT_EQ(bar->segment(PanelTab::agents)->pill()->badge().displayText(), "9+");
    EXPECT_EQ(bar->segment(PanelTab::agents)->accessibleName(), "Agents, 12 active, 12 need approval");
    EXPECT_FALSE(bar->segment(PanelTab::awake)->showsPill());
    EXPECT_EQ(bar->segment(PanelTab::awake)->toolTip(), "Awake (Ctrl+2) · Keeping the Mac awake");
    EXPECT_TRUE(bar->segment(PanelTab::mac)->showsPill());
    EXPECT_EQ(bar->segment(PanelTab::mac)->pill()->size(), QSize(15, 15));
    EXPECT_EQ(bar->segment(PanelTab::iphone)->accessibleName(), "iPhone");
    EXPECT_EQ(bar->segment(PanelTab::iphone)->toolTip(), "iPhone (Ctrl+4)");
    EXPECT_TRUE(bar->segment(PanelTab::agents)->selected());
}

TEST_F(PanelFixture, ReducedMotionOnlyFades) {
    auto w = makeWindow();
    w->resize(w->width(), 400);
    w->show();
    w->animateIn(true);
    EXPECT_EQ(w->contentScale(), 1.0);
    EXPECT_TRUE(w->animating());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w->animating(); }));
    EXPECT_EQ(w->opacity(), 1.0);
    bool done = false;
    w->animateOut(true, [&] { done = true; });
    EXPECT_EQ(w->contentScale(), 1.0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }));
    EXPECT_EQ(w->opacity(), 0.0);
}

TEST_F(PanelFixture, OpeningGrowsAndClosingContinuesFromTheScaleOnScreen) {
    auto w = makeWindow();
    w->resize(w->width(), 400);
    w->anchor = QPointF(200, 2);
    w->show();
    w->animateIn(false);
    EXPECT_EQ(w->contentScale(), PanelWindow::kOpenScale);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->contentScale() > PanelWindow::kOpenScale; }));
    const qreal midway = w->contentScale();
    bool done = false;
    w->animateOut(false, [&] { done = true; });
    EXPECT_GE(w->contentScale(), midway);
    EXPECT_LT(w->contentScale(), 1.0) << "not from full size";
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }));
    // Opened again at once: the closing completion of before never comes.
    done = false;
    w->animateOut(false, [&] { done = true; });
    w->animateIn(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w->animating(); }));
    EXPECT_FALSE(done);
    EXPECT_EQ(w->contentScale(), 1.0);
    EXPECT_EQ(w->opacity(), 1.0);
}

QPalette theme(bool dark) {
    QPalette p = QApplication::palette();
    p.setColor(QPalette::Window, dark ? QColor(40, 40, 42) : QColor(246, 246, 246));
    p.setColor(QPalette::WindowText, dark ? QColor(236, 236, 236) : QColor(24, 24, 24));
    p.setColor(QPalette::Base, dark ? QColor(30, 30, 30) : QColor(255, 255, 255));
    p.setColor(QPalette::Highlight, QColor(10, 110, 230));
    return p;
}

// Pixels of `shot` inside `area` (window coordinates) drawn in about `ink`.
int inkPixels(const QImage& shot, const QRect& area, const QColor& ink) {
    const qreal dpr = shot.devicePixelRatio();
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = shot.pixelColor(int(x * dpr), int(y * dpr));
            if (c.alpha() > 200 && std::abs(c.red() - ink.red()) < 40 && std::abs(c.green() - ink.green()) < 40 &&
                std::abs(c.blue() - ink.blue()) < 40)
                ++n;
        }
    return n;
}

// What a picture of the panel must show: see-through margins (a shadow at
// most, never a black box), the body in the theme's colour, and the lock
// button's title and the tab bar drawn on it.
void expectPanelPicture(const QImage& shot, PanelWindow& w, const QPalette& palette, const std::string& name) {
    const qreal dpr = shot.devicePixelRatio();
    const auto at = [&](int x, int y) { return shot.pixelColor(int(x * dpr), int(y * dpr)); };
    EXPECT_EQ(at(0, 0).alpha(), 0) << name;
    EXPECT_EQ(at(w.width() - 1, 0).alpha(), 0) << name;
    EXPECT_LT(at(2, w.height() / 2).alpha(), 40) << name << ": only a faint shadow beside the body";
    // Inside the body, clear of its rounded corners and of any control.
    const QColor body = at(int(PanelLayout::kMarginLeft) + 3, w.height() / 2);
    EXPECT_GE(body.alpha(), 235) << name;
    const QColor window = palette.color(QPalette::Window);
    EXPECT_LT(std::abs(body.red() - window.red()) + std::abs(body.green() - window.green()), 40) << name;
    // The lock button: its accent fill, and its title in white on it.
    const QWidget* lock = w.lockButton();
    const QRect lockArea(lock->mapTo(&w, QPoint(0, 0)), lock->size());
    EXPECT_GT(inkPixels(shot, lockArea, palette.color(QPalette::Highlight)), lockArea.width() * lockArea.height() / 2)
        << name << ": the lock button";
    EXPECT_GT(inkPixels(shot, lockArea, Qt::white), 20) << name << ": the lock button's title";
    const QWidget* tabs = w.tabBar();
    EXPECT_GT(inkPixels(shot, QRect(tabs->mapTo(&w, QPoint(0, 0)), tabs->size()), palette.color(QPalette::WindowText)),
              0)
        << name << ": the tab bar's symbols";
}

TEST_F(PanelFixture, PicturesOfEveryTabLightAndDark) {
    badges[PanelTab::agents] = PanelTabBadge{"3", true, "5 active, 3 need approval"};
    badges[PanelTab::awake] = PanelTabBadge{"On", false, "Keeping the Mac awake"};
    badges[PanelTab::iphone] = PanelTabBadge{std::nullopt, true, "Walk-away lock paused, Bluetooth unavailable"};
    state.lockShortcut = "⌃⌥⌘L";
    state.maxHeight = 520;
    auto w = makeWindow();
    QDir().mkpath(TARNWICK_SCREENSHOT_DIR);
    for (bool dark : {false, true}) {
        w->setTheme(theme(dark));
        for (PanelTab t : kPanelTabs) {
            QTest::keyClick(w.get(), Qt::Key(Qt::Key_1 + int(t)), Qt::ControlModifier);
            w->view()->refresh();
            w->resize(w->width(), int(w->view()->wantedHeight()) + 38);
            const QString name = QString("panel-view-%1-%2.png")
                                     .arg(QString::fromStdString(panelTabRawValue(t)), dark ? "dark" : "light");
            const QImage shot = w->grab().toImage();
            EXPECT_TRUE(shot.save(QString(TARNWICK_SCREENSHOT_DIR) + "/" + name));
            expectPanelPicture(shot, *w, theme(dark), name.toStdString());
        }
    }
}

// The controller: a click while the panel fades out opens it again; locking
// closes it at once and keeps it shut.
TEST(MenuBarController, ReopensDuringTheCloseAndStaysShutWhileLocked) {
    auto platform = makeMemoryPlatform();
    AppSettings settings(*platform->defaults, *platform->loginItem);
    MetricsSampler metrics(std::make_unique<MemorySystemMetrics>());
    StubAgentStatusProvider agents;
    StubCompanionStatusProvider phone;
    PanelActions actions;
    int settingsOpened = 0;
    actions.openSettings = [&] { ++settingsOpened; };
    MenuBarController bar(PanelState{}, settings, agents, phone, metrics, actions);
    bar.open();
    ASSERT_TRUE(bar.isOpen());
    EXPECT_TRUE(metrics.isWatched());
    bar.statusItemClicked();  // closes, animated
    EXPECT_TRUE(bar.isClosing());
    EXPECT_FALSE(metrics.isWatched());
    bar.statusItemClicked();  // during the fade: opens again
    EXPECT_TRUE(bar.isOpen());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !bar.panel()->animating(); }));
    EXPECT_TRUE(bar.isOpen()) << "the earlier close's completion did not hide it";

    // An action closes at once, without animation, before it acts.
    bar.panel()->view()->footerButton(0)->click();
    EXPECT_EQ(settingsOpened, 1);
    EXPECT_FALSE(bar.panel()->isVisible());

    bar.open();
    bar.state().expandedApproval = "codex:2";
    bar.setIsLocked(true);
    EXPECT_FALSE(bar.panel()->isVisible());
    EXPECT_FALSE(bar.state().expandedApproval);
    bar.statusItemClicked();
    EXPECT_FALSE(bar.isOpen());
}

TEST(MenuBarController, ReducedMotionReachesThePanelAndItsControls) {
    auto platform = makeMemoryPlatform();
    AppSettings settings(*platform->defaults, *platform->loginItem);
    MetricsSampler metrics(std::make_unique<MemorySystemMetrics>());
    StubAgentStatusProvider agents;
    StubCompanionStatusProvider phone;
    MenuBarController bar(PanelState{}, settings, agents, phone, metrics, PanelActions{});
    bool reduce = true;
    bar.reduceMotion = [&] { return reduce; };
    bar.open();
    EXPECT_EQ(bar.panel()->contentScale(), 1.0);
    EXPECT_TRUE(reducesMotion(bar.panel()->lockButton()));
    bar.close(false);
    reduce = false;
    bar.open();
    EXPECT_EQ(bar.panel()->contentScale(), PanelWindow::kOpenScale);
    EXPECT_FALSE(reducesMotion(bar.panel()->lockButton()));
}

TEST(MenuBarController, ThePanelFollowsItsContentsHeight) {
    auto platform = makeMemoryPlatform();
    AppSettings settings(*platform->defaults, *platform->loginItem);
    MetricsSampler metrics(std::make_unique<MemorySystemMetrics>());
    StubAgentStatusProvider agents;
    StubCompanionStatusProvider phone;
    MenuBarController bar(PanelState{}, settings, agents, phone, metrics, PanelActions{});
    PanelSections sections;
    QPointer<QWidget> section;
    sections.add(PanelTab::agents, [&section](const PanelSectionContext&, QWidget* p) {
        section = block(p, 100, "agents");
        return section.data();
    });
    bar.setSections(sections);
    bar.reduceMotion = [] { return true; };
    bar.open();
    ASSERT_TRUE(section);
    const QRect before = bar.panel()->geometry();
    section->setFixedHeight(160);
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar.panel()->height() == before.height() + 60; }));
    EXPECT_EQ(bar.panel()->x(), before.x());
    EXPECT_EQ(bar.panel()->width(), before.width());
    // Without a tray geometry the panel opens at the pointer, here at the
    // screen's top, so downwards: its top edge stays.
    EXPECT_EQ(bar.panel()->y(), before.y());
}

TEST(MenuBarController, PhoneTabBadgeFollowsTheCompanion) {
    auto platform = makeMemoryPlatform();
    AppSettings settings(*platform->defaults, *platform->loginItem);
    MetricsSampler metrics(std::make_unique<MemorySystemMetrics>());
    StubAgentStatusProvider agents;
    StubCompanionStatusProvider phone(true);
    MenuBarController bar(PanelState{}, settings, agents, phone, metrics, PanelActions{});
    EXPECT_EQ(bar.badges().count(PanelTab::iphone), 0u);
    CompanionStatus s = phone.companionStatus();
    s.proximity = CompanionProximity::bluetoothOff;
    phone.setStatus(s);
    ASSERT_EQ(bar.badges().count(PanelTab::iphone), 1u);
    EXPECT_EQ(bar.badges().at(PanelTab::iphone).displayText(), "!");
}

}  // namespace
}  // namespace tarnwick
