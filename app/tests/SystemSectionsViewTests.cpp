// The keep-awake, sound, display and phone sections as widgets over the real
// keep-awake controller, system audio and display dimmer (on in-memory
// platform parts) and the in-memory companion provider: taps reach the
// services, the widgets follow what the services report, and pictures of
// their main states, light and dark, go under <build>/screenshots.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QSlider>
#include <QTest>
#include <QTimeEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include "Controls/DisplayDimmer.h"
#include "Controls/SystemAudio.h"
#include "EventLoopWait.h"
#include "MenuBar/PanelRows.h"
#include "MenuBar/PanelView.h"
#include "MenuBar/PanelWindow.h"
#include "MenuBar/Sections/KeepAwakeSectionView.h"
#include "MenuBar/Sections/PhoneSectionView.h"
#include "MenuBar/Sections/SoundSectionView.h"
#include "MenuBar/Sections/SystemSections.h"
#include "MenuBar/Sections/SystemSymbols.h"
#include "MenuBar/StatusProviders.h"
#include "Metrics/MetricsSampler.h"
#include "Power/KeepAwakeController.h"
#include "Power/SleepHelperClient.h"
#include "PulseServer.h"
#include "TempDataHome.h"
#include "linux/PulseSoundOutputs.h"
#include "memory/MemoryDefaults.h"
#include "memory/MemoryGammaDisplays.h"
#include "memory/MemoryPowerAssertions.h"
#include "memory/MemorySleepHelperLink.h"
#include "memory/MemorySoundOutputs.h"
#include "memory/MemorySystemMetrics.h"
#include "memory/MemorySystemWake.h"
#include "memory/MemoryUserIdleTime.h"

namespace tarnwick {
namespace {

using test::TempDataHome;

const Date t0 = *iso8601::parse("2026-06-10T18:00:00Z");

QPalette theme(bool dark) {
    QPalette p = QApplication::palette();
    p.setColor(QPalette::Window, dark ? QColor(36, 36, 38) : QColor(246, 246, 246));
    p.setColor(QPalette::WindowText, dark ? QColor(236, 236, 236) : QColor(24, 24, 24));
    p.setColor(QPalette::Base, dark ? QColor(30, 30, 30) : QColor(255, 255, 255));
    p.setColor(QPalette::Text, dark ? QColor(236, 236, 236) : QColor(24, 24, 24));
    p.setColor(QPalette::Highlight, QColor(10, 110, 230));
    return p;
}

// A panel-wide host that paints the theme's window colour.
struct Host : QWidget {
    explicit Host(bool dark = false) {
        setPalette(theme(dark));
        setAutoFillBackground(true);
        setFixedWidth(320);  // the panel's content width
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 8);
        column->setSpacing(0);
    }
    template <class W>
    W* add(W* w) {
        static_cast<QVBoxLayout*>(layout())->addWidget(w);
        return w;
    }
};

void savePicture(QWidget& w, const QString& name) {
    // Wrapped texts need the height for the panel's width, not the hint's.
    if (w.layout()) {
        w.layout()->activate();
        const int h = w.layout()->hasHeightForWidth() ? w.layout()->totalHeightForWidth(w.width())
                                                      : w.layout()->totalSizeHint().height();
        w.resize(w.width(), h);
        w.layout()->activate();
    } else {
        w.adjustSize();
    }
    QDir().mkpath(TARNWICK_SCREENSHOT_DIR);
    ASSERT_TRUE(w.grab().toImage().save(QString(TARNWICK_SCREENSHOT_DIR) + "/" + name));
}

void click(QWidget* w) {
    QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(w->width() / 2, w->height() / 2));
}

// ---- Keep awake -------------------------------------------------------------

class KeepAwakeViewTest : public TempDataHome {
protected:
    MemoryDefaults defaults;
    MemoryPowerAssertions power;
    MemorySleepHelperLink link;
    SleepHelperClient helper{link};
    MemoryUserIdleTime idle;
    MemorySystemSleep sleep;
    Date now = t0;
    std::optional<BatteryReading> battery;
    std::unique_ptr<KeepAwakeController> controller;

    void SetUp() override {
        TempDataHome::SetUp();
        idle.seconds = 1e6;
        savedTZ_ = std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        controller.reset();
        if (savedTZ_)
            setenv("TZ", savedTZ_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        TempDataHome::TearDown();
    }
    KeepAwakeController& make() {
        KeepAwakeController::Readings r;
        r.now = [this] { return now; };
        r.battery = [this] { return battery; };
        r.thermal = [] { return StatusMetrics::Thermal::nominal; };
        controller = std::make_unique<KeepAwakeController>(defaults, power, helper, idle, sleep, r);
        controller->start();
        return *controller;
    }
    KeepAwakeSectionView::Options options() {
        KeepAwakeSectionView::Options o;
        o.now = [this] { return now; };
        o.timeOfDay = [](Date d) { return iso8601::format(d).substr(11, 5); };
        return o;
    }
    static int lit(KeepAwakeSectionView& view) {
        int on = -1;
        for (int i = 0; i < 8; ++i)
            if (view.chip(i)->model().showsCheckmark) {
                EXPECT_EQ(on, -1) << "two chips lit";
                on = i;
            }
        if (view.agentsChip()->model().isOn) on = 8;
        return on;
    }

private:
    std::optional<std::string> savedTZ_;
};

TEST_F(KeepAwakeViewTest, ChipsStartSwitchAndStop) {
    auto& c = make();
    Host host;
    auto* view = host.add(new KeepAwakeSectionView(c, helper, options()));
    host.show();
    EXPECT_EQ(lit(*view), -1);
    EXPECT_EQ(view->statusText()->text(), "Click a chip to start, again to stop.");
    EXPECT_EQ(view->header()->trailing(), std::nullopt);

    click(view->chip(2));  // 1h
    EXPECT_EQ(c.engine().mode(), KeepAwakeMode::duration(3600));
    EXPECT_EQ(lit(*view), 2);
    EXPECT_EQ(view->header()->trailing(), QString("On"));
    EXPECT_EQ(view->statusText()->text(), "Awake until 19:00 · 1 h left");

    click(view->chip(1));  // 30m replaces it
    EXPECT_EQ(c.engine().mode(), KeepAwakeMode::duration(1800));
    EXPECT_EQ(lit(*view), 1);
    click(view->chip(1));  // the lit chip stops
    EXPECT_FALSE(c.engine().isOn());
    EXPECT_EQ(lit(*view), -1);

    click(view->agentsChip());
    EXPECT_EQ(c.engine().mode(), KeepAwakeMode::untilAgentsFinish());
    EXPECT_EQ(lit(*view), 8);
    EXPECT_EQ(view->agentsChip()->model().trailing, "0 running");
    // No agent runs and the machine is idle: the quiet period runs.
    EXPECT_EQ(view->statusText()->text(), "Agents done · ends in 2:00 if the Mac stays idle");

    // Started elsewhere (the phone): the view shows it on its next tick.
    c.start(KeepAwakeMode::indefinite());
    ASSERT_TRUE(test::waitUntil([&] { return lit(*view) == 7; }));
}

TEST_F(KeepAwakeViewTest, UntilPickerStartsAndRemembers) {
    auto& c = make();
    Host host;
    auto* view = host.add(new KeepAwakeSectionView(c, helper, options()));
    host.show();
    click(view->chip(6));
    auto* picker = view->untilPicker();
    ASSERT_TRUE(picker->isVisible());
    // Nothing stored: two hours from now.
    EXPECT_EQ(picker->picked(), std::make_pair(20, 0));
    EXPECT_EQ(picker->caption(), "Today · 2 h from now");
    // The current minute means tomorrow.
    picker->setPicked(18, 0);
    EXPECT_EQ(picker->caption(), "Tomorrow · 24 h from now");
    picker->setPicked(21, 30);
    QTest::keyClick(picker->timeEdit(), Qt::Key_Return);  // where the focus is
    EXPECT_FALSE(picker->isVisible());
    const Date end = t0 + std::chrono::minutes(210);
    EXPECT_EQ(c.engine().mode(), KeepAwakeMode::until(end));
    EXPECT_EQ(defaults.string("keepAwake.lastUntil"), iso8601::format(end));
    EXPECT_EQ(lit(*view), 6);
    EXPECT_EQ(view->statusText()->text(), "Awake until 21:30 · 3 h 30 min left");

    // A tap on the lit "Until…" stops without a picker.
    click(view->chip(6));
    EXPECT_FALSE(c.engine().isOn());
    EXPECT_FALSE(picker->isVisible());

    // The next opening shows the time last started; Cancel changes nothing.
    click(view->chip(6));
    EXPECT_EQ(picker->picked(), std::make_pair(21, 30));
    click(picker->cancelButton());
    EXPECT_FALSE(picker->isVisible());
    EXPECT_FALSE(c.engine().isOn());
}

TEST_F(KeepAwakeViewTest, PendingSleepOffersKeepAwake) {
    defaults.setNumber("keepAwake.grace", 0);
    auto& c = make();
    c.setSleepWhenDone(true);
    c.start(KeepAwakeMode::untilAgentsFinish());
    ASSERT_TRUE(c.engine().sleepAt());
    Host host;
    auto* view = host.add(new KeepAwakeSectionView(c, helper, options()));
    host.show();
    EXPECT_TRUE(view->keepAwakeButton()->isVisible());
    EXPECT_EQ(view->statusSymbol()->name(), "moon.zzz");
    EXPECT_EQ(view->statusSymbol()->tone(), PanelTone::warnInk);
    EXPECT_EQ(view->statusText()->text(), "Agents finished. Sleeping in 1:00.");
    now = addSeconds(now, 20);
    ASSERT_TRUE(test::waitUntil([&] { return view->statusText()->text() == "Agents finished. Sleeping in 0:40."; }));

    click(view->keepAwakeButton());
    EXPECT_FALSE(view->keepAwakeButton()->isVisible());
    EXPECT_EQ(lit(*view), 2);
    EXPECT_EQ(view->statusText()->text(), "Awake until 19:00 · 1 h left");
    EXPECT_EQ(view->sleepWhenDoneRow()->texts()->subtitle()->text(),
              "After a 0-minute quiet period, with a 1-minute warning");
    EXPECT_TRUE(view->sleepWhenDoneRow()->toggle()->isOn());
    view->sleepWhenDoneRow()->toggle()->click();
    EXPECT_FALSE(c.engine().settings.sleepWhenDone);
    EXPECT_FALSE(view->sleepWhenDoneRow()->toggle()->isOn());
}

TEST_F(KeepAwakeViewTest, LidClosedRowFollowsTheHelper) {
    auto& c = make();
    Host host;
    auto* view = host.add(new KeepAwakeSectionView(c, helper, options()));
    host.show();
    EXPECT_TRUE(view->lidActionRow()->isVisible());
    EXPECT_FALSE(view->lidToggleRow()->isVisible());
    EXPECT_EQ(view->lidActionRow()->texts()->subtitle()->text(),
              "Needs a small helper, installed once with your admin password.");
    click(view->lidActionRow()->button());
    EXPECT_EQ(view->lidActionRow()->texts()->subtitle()->text(),
              "The sleep helper is not installed. Run make install-helper as root.");

    link.state = SleepHelperLink::UnitState::running;
    helper.refresh();
    link.answer(false);
    view->refresh();
    ASSERT_TRUE(view->lidToggleRow()->isVisible());
    EXPECT_FALSE(view->lidActionRow()->isVisible());
    // On while nothing runs: keeping awake starts indefinitely with it, and
    // until the helper confirms, the row keeps its ordinary look.
    view->lidToggleRow()->toggle()->click();
    EXPECT_TRUE(c.engine().lidClosed());
    EXPECT_EQ(lit(*view), 7);
    EXPECT_TRUE(view->lidToggleRow()->toggle()->isOn());
    EXPECT_FALSE(view->lidToggleRow()->warning());
    EXPECT_EQ(view->lidToggleRow()->texts()->subtitle()->text(),
              "Turns sleep fully off while keep awake runs. Mind the power.");
    link.answer(true);
    view->refresh();
    EXPECT_TRUE(view->lidToggleRow()->warning());
    EXPECT_EQ(view->lidToggleRow()->symbol()->name(), "exclamationmark.triangle.fill");
    EXPECT_EQ(view->lidToggleRow()->texts()->subtitle()->text(),
              "Sleep is off for the whole Mac. Mind the battery and heat.");
    EXPECT_FALSE(view->noticeLine()->isVisible());

    // The controller turns lid-closed mode off on a low battery and says why.
    battery = BatteryReading{0.1, true};
    c.tick();
    view->refresh();
    EXPECT_FALSE(c.engine().lidClosed());
    ASSERT_TRUE(view->noticeLine()->isVisible());
    EXPECT_EQ(view->notice()->text(), "Lid-closed mode turned off: battery at 10%.");
    EXPECT_FALSE(view->lidToggleRow()->toggle()->isOn());
}

TEST_F(KeepAwakeViewTest, Pictures) {
    for (bool dark : {false, true}) {
        const QString tone = dark ? "dark" : "light";
        auto& c = make();
        link.state = SleepHelperLink::UnitState::notInstalled;
        helper.refresh();
        {
            Host host(dark);
            host.add(new KeepAwakeSectionView(c, helper, options()));
            host.show();
            savePicture(host, "section-keepawake-off-" + tone + ".png");
        }
        c.start(KeepAwakeMode::duration(7200));
        now = addSeconds(t0, 1740);
        {
            Host host(dark);
            host.add(new KeepAwakeSectionView(c, helper, options()));
            host.show();
            savePicture(host, "section-keepawake-timed-" + tone + ".png");
        }
        c.startUntil(addSeconds(t0, 4 * 3600));
        {
            Host host(dark);
            auto* view = host.add(new KeepAwakeSectionView(c, helper, options()));
            host.show();
            savePicture(host, "section-keepawake-until-" + tone + ".png");
            c.stop();
            view->refresh();
            click(view->chip(6));
            view->untilPicker()->setPalette(theme(dark));
            savePicture(*view->untilPicker(), "section-keepawake-picker-" + tone + ".png");
            view->untilPicker()->close();
        }
        link.state = SleepHelperLink::UnitState::running;
        helper.refresh();
        link.answer(false);
        c.setLidClosed(true);
        link.answer(true);
        {
            Host host(dark);
            host.add(new KeepAwakeSectionView(c, helper, options()));
            host.show();
            savePicture(host, "section-keepawake-lidclosed-" + tone + ".png");
        }
        c.stop();
        link.sent.clear();
        now = t0;
    }
}

// ---- Sound and display ------------------------------------------------------

class SoundViewTest : public TempDataHome {
protected:
    MemorySoundOutputs sound;
    void SetUp() override {
        TempDataHome::SetUp();
        sound.list = {{"a", "Speakers"}, {"b", "Speakers"}, {"c", "A headset with a rather long name, model 2"}};
        sound.defaultId = "b";
        sound.levelsById["a"] = {0.4, false, true};
        sound.levelsById["b"] = {0.996, false, true};
        sound.levelsById["c"] = {std::nullopt, false, false};
    }
};

TEST_F(SoundViewTest, ControlsReachTheAudioAndFollowIt) {
    SystemAudio audio(sound);
    audio.start();
    Host host;
    auto* view = host.add(new SoundSectionView(audio));
    host.show();
    EXPECT_EQ(view->deviceLabel(), "Speakers");
    EXPECT_EQ(view->deviceButton()->accessibleName(), "Output device, Speakers");
    const auto actions = view->deviceMenu()->actions();
    ASSERT_EQ(actions.size(), 3);
    EXPECT_FALSE(actions[0]->isChecked());
    EXPECT_TRUE(actions[1]->isChecked());  // the same name, but the current one
    EXPECT_EQ(view->volumeText()->text(), "100%");

    view->slider()->setValue(400);  // as a drag would
    EXPECT_NEAR(*sound.levelsById["b"].volume, 0.4, 1e-9);
    ASSERT_TRUE(test::waitUntil([&] { return view->volumeText()->text() == "40%"; }));
    EXPECT_EQ(view->slider()->accessibleDescription(), "40 percent");

    click(view->muteButton());
    EXPECT_TRUE(sound.levelsById["b"].muted);
    ASSERT_TRUE(test::waitUntil([&] { return view->volumeText()->text() == "Muted"; }));
    EXPECT_EQ(view->muteButton()->symbol(), "speaker.slash.fill");
    EXPECT_EQ(view->muteButton()->accessibleName(), "Unmute");
    EXPECT_TRUE(view->slider()->isVisible());
    savePicture(host, "section-sound-muted-light.png");
    click(view->muteButton());
    EXPECT_FALSE(sound.levelsById["b"].muted);

    // An output that sets its own volume and cannot be muted.
    actions[2]->trigger();
    EXPECT_EQ(sound.defaultId, "c");
    ASSERT_TRUE(test::waitUntil([&] { return view->fixedVolumeNote()->isVisible(); }));
    EXPECT_FALSE(view->slider()->isVisible());
    EXPECT_FALSE(view->muteButton()->isEnabled());
    EXPECT_LE(view->deviceButton()->width(), 200);
    EXPECT_TRUE(view->deviceButton()->text().contains("…"));
    const int writes = sound.writes;
    click(view->muteButton());
    EXPECT_EQ(sound.writes, writes);

    // No outputs at all.
    sound.list.clear();
    sound.defaultId.reset();
    sound.notify(SoundOutputs::Change::outputs);
    ASSERT_TRUE(test::waitUntil([&] { return view->deviceLabel() == "No output"; }));
    EXPECT_EQ(view->deviceButton()->accessibleName(), "Output device, none");
    EXPECT_TRUE(view->deviceMenu()->actions().isEmpty());
}

TEST_F(SoundViewTest, OverTheRealSoundServer) {
    test::PulseServer server;
    ASSERT_TRUE(server.start()) << "pulseaudio did not start";
    PulseSoundOutputs outputs(server.address());
    ASSERT_TRUE(outputs.isConnected());
    SystemAudio audio(outputs);
    audio.start();
    Host host;
    auto* view = host.add(new SoundSectionView(audio));
    host.show();
    EXPECT_EQ(view->deviceLabel(), "One");
    ASSERT_EQ(view->deviceMenu()->actions().size(), 2);

    view->deviceMenu()->actions()[1]->trigger();
    EXPECT_EQ(server.pactl({"get-default-sink"}).stdoutText, "two");
    ASSERT_TRUE(test::waitUntil([&] { return view->deviceLabel() == "Two"; }));
    view->slider()->setValue(500);
    EXPECT_NE(server.pactl({"get-sink-volume", "two"}).stdoutText.find("/  50% /"), std::string::npos);
    click(view->muteButton());
    EXPECT_EQ(server.pactl({"get-sink-mute", "two"}).stdoutText, "Mute: yes");
    ASSERT_TRUE(test::waitUntil([&] { return view->volumeText()->text() == "Muted"; }));

    // Changed by someone else: the section follows.
    server.pactl({"set-sink-mute", "two", "0"});
    server.pactl({"set-sink-volume", "two", "30%"});
    ASSERT_TRUE(test::waitUntil([&] { return view->volumeText()->text() == "30%"; }));
    EXPECT_EQ(view->slider()->value(), 300);
    server.pactl({"set-default-sink", "one"});
    ASSERT_TRUE(test::waitUntil([&] { return view->deviceLabel() == "One"; }));
}

TEST_F(SoundViewTest, DimmingSwitchFollowsTheDimmer) {
    MemoryDefaults defaults;
    MemoryGammaDisplays gamma;
    gamma.ramps[1] = {{0, 65535}, {0, 65535}, {0, 65535}};
    MemorySystemWake wake;
    DisplayDimmer::Options o;
    o.fadeStep = std::chrono::milliseconds(1);
    DisplayDimmer dimmer(defaults, gamma, wake, o);
    dimmer.start();
    Host host;
    auto* view = host.add(new DisplaySectionView(dimmer));
    host.show();
    EXPECT_EQ(view->texts()->subtitle()->text(), "Turns every screen down to black");
    view->toggle()->click();
    EXPECT_TRUE(dimmer.isDimmed());
    EXPECT_EQ(view->symbol()->name(), "moon.fill");
    EXPECT_EQ(view->texts()->subtitle()->text(), "Dimmed · press any key to bring it back");
    // Brought back by another path: the switch follows.
    dimmer.setDimmed(false);
    EXPECT_FALSE(view->toggle()->isOn());
    EXPECT_EQ(view->symbol()->name(), "sun.min");
    dimmer.setDimmed(true);
    EXPECT_TRUE(view->toggle()->isOn());

    // A machine with nothing to dim leaves the switch off.
    MemoryGammaDisplays none;
    DisplayDimmer nothing(defaults, none, wake, o);
    auto* other = host.add(new DisplaySectionView(nothing));
    other->toggle()->click();
    EXPECT_FALSE(other->toggle()->isOn());
    dimmer.restore();
}

TEST_F(SoundViewTest, Pictures) {
    SystemAudio audio(sound);
    audio.start();
    MemoryDefaults defaults;
    MemoryGammaDisplays gamma;
    gamma.ramps[1] = {{0, 65535}, {0, 65535}, {0, 65535}};
    MemorySystemWake wake;
    DisplayDimmer dimmer(defaults, gamma, wake);
    dimmer.start();
    for (bool dark : {false, true}) {
        const QString tone = dark ? "dark" : "light";
        audio.setOutputDevice("a");
        dimmer.setDimmed(dark);
        Host host(dark);
        host.add(new SoundSectionView(audio));
        host.add(new DisplaySectionView(dimmer));
        host.show();
        savePicture(host, "section-sound-display-" + tone + ".png");
    }
    audio.setOutputDevice("c");
    Host host;
    host.add(new SoundSectionView(audio));
    host.show();
    savePicture(host, "section-sound-fixed-volume-light.png");
    dimmer.restore();
}

// ---- Phone ------------------------------------------------------------------

using Transport = CompanionConnection::Transport;

TEST(PhoneView, EmptyPairedAndUnpaired) {
    StubCompanionStatusProvider companion(false, [] { return t0; });
    int pairings = 0, settings = 0;
    Host host;
    auto* phone = host.add(new PhoneSectionView(
        companion, [&] { ++pairings; }, nullptr, [] { return t0; }));
    auto* extras = host.add(new PhoneExtrasSectionView(companion, [&] { ++settings; }));
    host.show();
    EXPECT_TRUE(phone->emptyRow()->isVisible());
    EXPECT_FALSE(phone->phoneRow()->isVisible());
    EXPECT_FALSE(extras->showsRows());
    EXPECT_EQ(extras->sizeHint().height(), 0);
    click(phone->pairButton());
    EXPECT_EQ(pairings, 1);

    CompanionStatus s = companion.companionStatus();
    s.pairedDeviceName = "Rilka’s iPhone";
    s.connection = CompanionConnection::connected(Transport::bluetooth);
    s.proximity = CompanionProximity::near;
    s.walkAwaySignal = -61;
    s.walkAwayDistance = WalkAwayDistance::far;
    companion.setStatus(s);
    EXPECT_FALSE(phone->emptyRow()->isVisible());
    EXPECT_EQ(phone->phoneName()->text(), "Rilka’s iPhone");
    EXPECT_EQ(phone->proximityText()->text(), "Near · \u221261 dBm");
    EXPECT_EQ(phone->proximitySymbol()->variableValue(), 1.0);
    EXPECT_EQ(phone->statusText()->text(), "When your iPhone is in another room");
    EXPECT_FALSE(phone->statusSymbol()->isVisible());
    EXPECT_TRUE(extras->showsRows());
    EXPECT_TRUE(extras->settingsButton()->isVisible());

    // The switches write through the provider, and show what it says.
    phone->walkAwaySwitch()->click();
    EXPECT_TRUE(companion.companionStatus().lockWhenWalkingAway);
    EXPECT_TRUE(phone->walkAwaySwitch()->isOn());
    extras->faceIDSwitch()->click();
    EXPECT_TRUE(companion.companionStatus().unlockWithFaceID);
    click(extras->settingsButton());
    EXPECT_EQ(settings, 1);
    EXPECT_EQ(extras->settingsButton()->accessibleName(), "Open iPhone settings");
    s = companion.companionStatus();
    s.walkAwayActivity = WalkAwayActivity::plain(WalkAwayActivity::Plain::watching);
    companion.setStatus(s);
    EXPECT_EQ(phone->statusText()->text(), "On · when your iPhone is in another room");
    EXPECT_EQ(phone->statusSymbol()->name(), "checkmark.circle");

    companion.unpair();
    EXPECT_TRUE(phone->emptyRow()->isVisible());
    EXPECT_FALSE(phone->phoneRow()->isVisible());
    EXPECT_FALSE(phone->walkAwayRow()->isVisible());
    EXPECT_FALSE(extras->showsRows());
    EXPECT_EQ(extras->sizeHint().height(), 0);

    // An unpairing whose deletions the keyring has not answered: said in
    // its words, and no pairing is offered until the old identity is gone.
    s = companion.companionStatus();
    s.unpairingPending = UnpairingPending{true, true, true, {}};
    companion.setStatus(s);
    EXPECT_EQ(phone->emptyTitle()->text(), "Unpairing has not finished");
    EXPECT_TRUE(phone->emptyMessage()->text().startsWith("The keyring (the desktop\u2019s Secret Service) does not answer"))
        << phone->emptyMessage()->text().toStdString();
    EXPECT_FALSE(phone->pairButton()->isVisible());
    savePicture(host, "section-phone-unpairing-light.png");
    EXPECT_FALSE(phone->noticeRow()->isVisible()) << "said once, in the empty row";

    // A new phone paired while the old one's keys are still in the keyring:
    // the notice stays, under the new phone's rows.
    s.pairedDeviceName = "Bea's iPhone";
    s.connection = CompanionConnection::connected(Transport::localNetwork);
    s.unpairingPending = UnpairingPending{true, false, false, {"Ada's iPhone"}};
    companion.setStatus(s);
    EXPECT_TRUE(phone->phoneRow()->isVisible());
    EXPECT_TRUE(phone->noticeRow()->isVisible());
    EXPECT_EQ(phone->noticeTitle()->text(), "Unpairing has not finished");
    // Named: beside the new phone, "the phone" could be taken for that one.
    EXPECT_EQ(phone->noticeMessage()->text(),
              "The keys of Ada's iPhone are still in the keyring. Tarnwick keeps trying to remove them and refuses "
              "that phone meanwhile.");
    EXPECT_EQ(phone->noticeRow()->accessibleName(),
              phone->noticeTitle()->text() + ", " + phone->noticeMessage()->text());
    savePicture(host, "section-phone-paired-old-keys-left-light.png");
    s.unpairingPending = {};
    companion.setStatus(s);
    EXPECT_FALSE(phone->noticeRow()->isVisible());

    companion.unpair();
    s = companion.companionStatus();
    s.unpairingPending = {};
    companion.setStatus(s);
    EXPECT_EQ(phone->emptyTitle()->text(), "No iPhone paired");
    EXPECT_TRUE(phone->pairButton()->isVisible());
}

TEST(PhoneView, CountdownTicksDownToZero) {
    Date now = t0;
    StubCompanionStatusProvider companion(true, [] { return t0; });
    CompanionStatus s = companion.companionStatus();
    s.proximity = CompanionProximity::away;
    s.walkAwaySignal = -90;
    s.walkAwayActivity = WalkAwayActivity::countingDown(addSeconds(t0, 3));
    companion.setStatus(s);
    Host host;
    auto* phone = host.add(new PhoneSectionView(companion, {}, nullptr, [&] { return now; }));
    host.show();
    EXPECT_TRUE(phone->ticking());
    EXPECT_EQ(phone->statusText()->text(), "iPhone away · locking in 0:03");
    EXPECT_EQ(phone->proximityText()->text(), "Away · \u221290 dBm · locks in 0:03");
    now = addSeconds(t0, 2);
    ASSERT_TRUE(test::waitUntil([&] { return phone->statusText()->text() == "iPhone away · locking in 0:01"; }));
    // Past the moment, before the monitor acts: zero, never negative.
    now = addSeconds(t0, 9);
    ASSERT_TRUE(test::waitUntil([&] { return phone->statusText()->text() == "iPhone away · locking in 0:00"; }));
    EXPECT_EQ(phone->proximityText()->text(), "Away · \u221290 dBm · locks in 0:00");
    s.walkAwayActivity = WalkAwayActivity::plain(WalkAwayActivity::Plain::watching);
    companion.setStatus(s);
    EXPECT_FALSE(phone->ticking());
    host.hide();
    EXPECT_FALSE(phone->ticking());
}

TEST(PhoneView, Pictures) {
    for (bool dark : {false, true}) {
        const QString tone = dark ? "dark" : "light";
        struct State {
            const char* name;
            std::function<void(CompanionStatus&)> set;
        } states[] = {
            {"unpaired", [](CompanionStatus& s) { s = CompanionStatus{}; }},
            {"near",
             [](CompanionStatus& s) {
                 s.walkAwayActivity = WalkAwayActivity::plain(WalkAwayActivity::Plain::watching);
             }},
            {"away",
             [](CompanionStatus& s) {
                 s.proximity = CompanionProximity::away;
                 s.walkAwaySignal.reset();
                 s.walkAwayActivity = WalkAwayActivity::plain(WalkAwayActivity::Plain::heldByActivity);
             }},
            {"countdown",
             [](CompanionStatus& s) {
                 s.proximity = CompanionProximity::away;
                 s.walkAwaySignal = -88;
                 s.walkAwayActivity = WalkAwayActivity::countingDown(addSeconds(t0, 8));
             }},
        };
        for (const auto& state : states) {
            StubCompanionStatusProvider companion(true, [] { return t0; });
            CompanionStatus s = companion.companionStatus();
            state.set(s);
            companion.setStatus(s);
            Host host(dark);
            host.add(new PhoneSectionView(companion, {}, nullptr, [] { return t0; }));
            host.add(new PhoneExtrasSectionView(companion, {}));
            host.show();
            savePicture(host, QString("section-phone-") + state.name + "-" + tone + ".png");
        }
    }
}

// ---- In the panel ------------------------------------------------------------

TEST_F(KeepAwakeViewTest, TabsShowTheSectionsOverTheRealServices) {
    auto& c = make();
    MemorySoundOutputs sound;
    sound.list = {{"a", "Speakers"}};
    sound.defaultId = "a";
    sound.levelsById["a"] = {0.55, false, true};
    SystemAudio audio(sound);
    audio.start();
    MemoryGammaDisplays gamma;
    gamma.ramps[1] = {{0, 65535}, {0, 65535}, {0, 65535}};
    MemorySystemWake wake;
    DisplayDimmer dimmer(defaults, gamma, wake);
    dimmer.start();

    PanelSections sections;
    addSystemSections(sections, {c, helper, audio, dimmer});
    PanelState state;
    state.maxHeight = 900;
    StubAgentStatusProvider agents;
    StubCompanionStatusProvider companion(true);
    MetricsSampler metrics(std::make_unique<MemorySystemMetrics>());
    int pairings = 0, phoneSettings = 0;
    PanelActions actions;
    actions.openPairing = [&] { ++pairings; };
    actions.openPhoneSettings = [&] { ++phoneSettings; };
    PanelTab tab = PanelTab::awake;
    PanelWindow window(state, agents, companion, metrics, actions, sections);
    PanelView* view = window.view();
    view->selectedTab = [&] { return tab; };
    view->selectTab = [&](PanelTab t, bool, bool) {
        PanelTabSelection::Change change;
        change.changed = t != tab;
        tab = t;
        return change;
    };
    view->refresh();
    window.show();

    // The sections read the real clock here.
    now = std::chrono::system_clock::now();
    c.start(KeepAwakeMode::duration(3600));
    view->rebuildSections();
    ASSERT_EQ(view->sections().size(), 1u);
    auto* awake = qobject_cast<KeepAwakeSectionView*>(view->sections()[0]);
    ASSERT_NE(awake, nullptr);
    EXPECT_EQ(lit(*awake), 2);
    EXPECT_TRUE(awake->statusText()->text().endsWith("· 1 h left")) << awake->statusText()->text().toStdString();
    EXPECT_FALSE(awake->statusText()->text().contains(QRegularExpression(":\\d\\d:\\d\\d")));

    tab = PanelTab::mac;
    view->rebuildSections();
    ASSERT_EQ(view->sections().size(), 2u);
    EXPECT_NE(qobject_cast<SoundSectionView*>(view->sections()[0]), nullptr);
    EXPECT_NE(qobject_cast<DisplaySectionView*>(view->sections()[1]), nullptr);

    tab = PanelTab::iphone;
    view->rebuildSections();
    ASSERT_EQ(view->sections().size(), 2u);
    auto* phone = qobject_cast<PhoneSectionView*>(view->sections()[0]);
    auto* extras = qobject_cast<PhoneExtrasSectionView*>(view->sections()[1]);
    ASSERT_TRUE(phone && extras);
    EXPECT_TRUE(extras->settingsButton()->isVisible());
    click(extras->settingsButton());
    EXPECT_EQ(phoneSettings, 1);
    companion.unpair();
    EXPECT_FALSE(extras->settingsButton()->isVisible());
    ASSERT_TRUE(phone->pairButton()->isVisible());
    click(phone->pairButton());
    EXPECT_EQ(pairings, 1);
    // Made while no phone is paired, the extras take no room in the tab.
    view->rebuildSections();
    extras = qobject_cast<PhoneExtrasSectionView*>(view->sections()[1]);
    ASSERT_NE(extras, nullptr);
    EXPECT_FALSE(extras->settingsButton()->isVisible());
    EXPECT_EQ(extras->sizeHint().height(), 0);

    // Pictures of the three tabs in the whole panel.
    companion.setStatus(StubCompanionStatusProvider(true).companionStatus());
    QDir().mkpath(TARNWICK_SCREENSHOT_DIR);
    for (bool dark : {false, true}) {
        window.setTheme(theme(dark));
        for (PanelTab t : {PanelTab::awake, PanelTab::mac, PanelTab::iphone}) {
            tab = t;
            view->rebuildSections();
            view->refresh();
            QCoreApplication::processEvents();
            window.resize(window.width(), int(view->wantedHeight()) + 38);
            QCoreApplication::processEvents();
            const QString name = QString("panel-sections-%1-%2.png")
                                     .arg(QString::fromStdString(panelTabRawValue(t)), dark ? "dark" : "light");
            EXPECT_TRUE(window.grab().save(QString(TARNWICK_SCREENSHOT_DIR) + "/" + name));
        }
    }
    window.hide();
    dimmer.restore();
}

TEST(SystemSymbols, SignalBarsAndDrawings) {
    EXPECT_EQ(SystemSymbols::litBars(1.0), 4);
    EXPECT_EQ(SystemSymbols::litBars(0.5), 2);
    EXPECT_EQ(SystemSymbols::litBars(0.25), 1);
    EXPECT_EQ(SystemSymbols::litBars(0), 0);
    EXPECT_EQ(SystemSymbols::litBars(std::numeric_limits<double>::quiet_NaN()), 0);
    for (const char* name : {"speaker.wave.2.fill",
                             "speaker.slash.fill",
                             "moon.fill",
                             "sun.min",
                             "cellularbars",
                             "wifi.slash",
                             "timer",
                             "hourglass",
                             "checkmark.circle",
                             "pause.circle",
                             "keyboard",
                             "faceid",
                             "slider.horizontal.3",
                             "iphone",
                             "moon.zzz",
                             "cup.and.saucer.fill",
                             "hand.tap",
                             "laptopcomputer",
                             "exclamationmark.triangle",
                             "terminal",
                             "checkmark"})
        EXPECT_TRUE(SystemSymbols::has(name)) << name;
}

}  // namespace
}  // namespace tarnwick
