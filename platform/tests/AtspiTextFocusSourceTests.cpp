// The focus watcher over AT-SPI. Against a real accessibility bus (the bus
// launcher on a private session bus) and a Qt window with accessibility on, in
// a program of its own: a line edit reads as text, a password field as
// secure, each by the next poll a quarter second on, and a button as nothing,
// reported as a loss only after 0.5 s. A stand-in registry stands for an
// application that gives its roles by name only. No accessibility bus at all
// reads as unfocused.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDeadlineTimer>
#include <QProcess>
#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "AccessibilityBus.h"
#include "ChildProcesses.h"
#include "DbusMock.h"
#include "QtTestApplication.h"
#include "RemoteInputMapping.h"
#include "TempFolder.h"
#include "linux/AtspiTextFocusSource.h"

namespace tarnwick {
namespace {

class AtspiFocus : public ::testing::Test {
protected:
    void SetUp() override {
        test::ensureQtApplication();
        if (!display_.start()) GTEST_SKIP() << "Xvfb could not be started";
        ASSERT_TRUE(bus_.start());
        a11y_.emplace(bus_.address(), display_.name());
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
    }
    void TearDown() override {
        if (app_.state() != QProcess::NotRunning) {
            app_.terminate();
            if (!app_.waitForFinished(5000)) {
                app_.kill();
                app_.waitForFinished(5000);
            }
        }
        a11y_.reset();
    }

    bool startLauncher() { return a11y_->start(); }
    bool startApp() {
        app_.setProcessEnvironment(a11y_->environment());
        app_.start(QStringLiteral(TARNWICK_FOCUS_APP), {});
        return app_.waitForStarted(5000) && readLine() == "ready";
    }
    std::string readLine() {
        QDeadlineTimer deadline(10000);
        while (!app_.canReadLine() && !deadline.hasExpired()) app_.waitForReadyRead(100);
        return app_.readLine().trimmed().toStdString();
    }
    void focusOn(const char* what) {
        app_.write(QByteArray(what) + "\n");
        app_.waitForBytesWritten(1000);
        ASSERT_EQ(readLine(), "ok");
    }
    // Reads until the reading matches; the deadline only bounds a failure.
    TextInputFocus readUntil(const std::function<bool(const TextInputFocus&)>& done) {
        QDeadlineTimer deadline(15000);
        TextInputFocus f;
        while (!deadline.hasExpired()) {
            f = AtspiTextFocusSource::readNow();
            if (done(f)) break;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        return f;
    }

    test::VirtualDisplay display_;
    test::TempFolder folder_;
    test::PrivateBus bus_{folder_.path()};
    std::optional<test::AccessibilityBus> a11y_;
    QProcess app_;
};

TEST_F(AtspiFocus, WithoutAnAccessibilityBusEveryReadingIsUnfocused) {
    EXPECT_EQ(AtspiTextFocusSource::readNow(), TextInputFocus::unfocused());
}

// Polls with the watcher and debounces as the controller does, on the wall
// clock or on the test's own.
class DebouncedReadings {
public:
    explicit DebouncedReadings(AtspiTextFocusSource& source, std::function<double()> clock = {})
        : clock_(std::move(clock)) {
        wall_.setRemainingTime(600000);
        source.onReading = [this](const TextInputFocus& f) {
            read.push_back(f);
            if (auto v = debouncer_.update(f, now())) reported.emplace_back(now(), *v);
            reportedWhenRead.push_back(current());
        };
    }
    double now() const { return clock_ ? clock_() : (600000 - double(wall_.remainingTime())) / 1000.0; }
    TextInputFocus current() const { return reported.empty() ? TextInputFocus::unfocused() : reported.back().second; }
    bool waitFor(std::size_t count) {
        QDeadlineTimer deadline(15000);
        while (reported.size() < count && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        return reported.size() >= count;
    }
    // A poll's reading arrives from the worker; the deadline only bounds a
    // poll that never came.
    bool waitForReads(std::size_t count) {
        QDeadlineTimer deadline(5000);
        while (read.size() < count && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        return read.size() >= count;
    }
    // Whether a poll from the `from`th on read `value`, and what stood
    // reported right after the first that did. A poll that ran out of time
    // on a busy machine reads something else; the next one tries again.
    std::optional<TextInputFocus> reportedOnceRead(const TextInputFocus& value, std::size_t from) {
        QDeadlineTimer deadline(30000);
        for (;;) {
            for (std::size_t i = from; i < read.size(); ++i)
                if (read[i] == value) return reportedWhenRead[i];
            if (deadline.hasExpired()) return std::nullopt;
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        }
    }
    std::vector<std::pair<double, TextInputFocus>> reported;
    // Every poll's own reading, and the reported value right after it.
    std::vector<TextInputFocus> read, reportedWhenRead;

private:
    std::function<double()> clock_;
    QDeadlineTimer wall_;
    FocusDebouncer debouncer_{0.5};
};

// Poll pacing that the test moves itself: a tick falls due each whole period
// after the start and comes only once the test moves time past it.
class ManualTicker final : public AtspiTextFocusSource::Ticker {
public:
    void start(std::chrono::milliseconds period) override {
        period_ = period;
        next_ = now_ + period;
        active_ = true;
    }
    void stop() override { active_ = false; }
    bool isActive() const override { return active_; }
    void advance(std::chrono::milliseconds by) {
        now_ += by;
        while (active_ && period_.count() > 0 && next_ <= now_) {
            next_ += period_;
            if (onTick) onTick();
        }
    }
    double seconds() const { return double(now_.count()) / 1000.0; }

private:
    std::chrono::milliseconds now_{0}, period_{0}, next_{0};
    bool active_ = false;
};

TEST_F(AtspiFocus, ARealLineEditReadsAsTextAndItsLossComesAfterTheHideDelay) {
    ASSERT_TRUE(startLauncher());
    ASSERT_TRUE(startApp());
    EXPECT_EQ(readUntil([](const TextInputFocus& f) { return f.focused; }),
              (TextInputFocus{true, false, "FocusProbe"}));

    AtspiTextFocusSource source;
    DebouncedReadings readings(source);
    source.start();
    ASSERT_TRUE(readings.waitFor(1));
    EXPECT_EQ(readings.reported[0].second, (TextInputFocus{true, false, "FocusProbe"}));
    focusOn("button");
    const double asked = readings.now();
    ASSERT_TRUE(readings.waitFor(2));
    EXPECT_EQ(readings.reported[1].second, TextInputFocus::unfocused());
    EXPECT_GE(readings.reported[1].first - asked, 0.5);
    source.stop();
    const auto count = readings.reported.size();
    focusOn("text");
    QDeadlineTimer settle(600);
    while (!settle.hasExpired()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    EXPECT_EQ(readings.reported.size(), count) << "nothing is read after a stop";
}

TEST_F(AtspiFocus, ARealPasswordFieldReadsAsSecureAndALineEditAsTextByTheNextPoll) {
    using namespace std::chrono_literals;
    ASSERT_TRUE(startLauncher());
    ASSERT_TRUE(startApp());
    const TextInputFocus text{true, false, "FocusProbe"}, secure{true, true, "FocusProbe"};
    // The window has joined the bus once a reading finds its line edit.
    ASSERT_EQ(readUntil([](const TextInputFocus& f) { return f.focused; }), text);

    auto owned = std::make_unique<ManualTicker>();
    ManualTicker& ticker = *owned;
    AtspiTextFocusSource source(std::move(owned));
    DebouncedReadings readings(source, [&] { return ticker.seconds(); });
    // Moves time a quarter second at a time, each poll read in full before
    // the next, until `want` stands reported; the time that took, or none
    // when a second passed first. Every quarter second brings one poll. A
    // poll that ran out of its time limit on a busy machine reads as no
    // focus, which the hide delay keeps from the phone; the next one reads
    // again.
    const auto reportedAfter = [&](const TextInputFocus& want) -> std::optional<double> {
        const double from = ticker.seconds();
        for (int step = 1; step < 4; ++step) {
            const std::size_t reads = readings.read.size();
            ticker.advance(250ms);
            if (!readings.waitForReads(reads + 1)) {
                ADD_FAILURE() << "no poll " << ticker.seconds() - from << " s after the focus moved";
                return std::nullopt;
            }
            if (readings.current() == want) return ticker.seconds() - from;
        }
        return std::nullopt;
    };
    source.start();
    ASSERT_TRUE(readings.waitForReads(1));
    if (readings.current() != text) {
        EXPECT_TRUE(reportedAfter(text)) << "the line edit never read as text";
    }
    EXPECT_EQ(readings.current(), text);

    focusOn("password");
    const auto secureAfter = reportedAfter(secure);
    ASSERT_TRUE(secureAfter) << "the password field did not reach the phone as secure within a second";
    EXPECT_LT(*secureAfter, 1.0);

    focusOn("text");
    const auto textAfter = reportedAfter(text);
    ASSERT_TRUE(textAfter) << "the line edit did not reach the phone as text within a second";
    EXPECT_LT(*textAfter, 1.0);
    source.stop();
}

// An application that answers no role number, only role names.
TEST_F(AtspiFocus, ARoleNamedPasswordTextReadsAsSecureAtOnce) {
    // One private bus serves as the session bus and the accessibility bus.
    const QString bus = QString::fromStdString(bus_.address());
    using M = test::DbusMock::Method;
    test::DbusMock a11yBus, registry;
    ASSERT_TRUE(a11yBus.start(bus_.address(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus"));
    ASSERT_TRUE(a11yBus.addMethods("/org/a11y/bus", "org.a11y.Bus", {M{"GetAddress", "", "s", "ret = '" + bus + "'"}}));
    const QString reg = "org.a11y.atspi.Registry", acc = "org.a11y.atspi.Accessible";
    const QString root = "/org/a11y/atspi/accessible/root";
    ASSERT_TRUE(registry.start(bus_.address(), reg, root, acc));
    auto children = [&](const QString& child) {
        return M{"GetChildren", "", "a(so)", "ret = [('" + reg + "', dbus.ObjectPath('" + child + "'))]"};
    };
    auto state = [](std::uint64_t bits) {
        return M{"GetState", "", "au", QString("ret = [dbus.UInt32(%1), dbus.UInt32(0)]").arg(bits)};
    };
    auto role = [](const char* name) { return M{"GetRoleName", "", "s", QString("ret = '%1'").arg(name)}; };
    constexpr std::uint64_t active = 1 << 1, editable = 1 << 7, enabled = 1 << 8, focused = 1 << 12;
    ASSERT_TRUE(registry.addMethods(root, acc, {children("/app")}));
    ASSERT_TRUE(registry.addObject("/app", acc, {}, {children("/win"), state(0)}));
    ASSERT_TRUE(registry.addMethods("/app", "org.freedesktop.DBus.Properties",
                                    {M{"Get", "ss", "v", "ret = dbus.String('Vault', variant_level=1)"}}));
    ASSERT_TRUE(registry.addObject("/win", acc, {}, {children("/field"), state(active | enabled)}));
    ASSERT_TRUE(registry.addObject(
        "/field", acc, {},
        {M{"GetChildren", "", "a(so)", "ret = []"}, state(editable | enabled | focused), role("text")}));

    AtspiTextFocusSource source;
    DebouncedReadings readings(source);
    const TextInputFocus text{true, false, "Vault"}, secure{true, true, "Vault"};
    // The field turns into a password field right after a poll read it as
    // text, so the next poll is a whole period away.
    std::optional<double> turnedSecure;
    std::size_t readsBefore = 0;
    const auto debounced = source.onReading;
    source.onReading = [&](const TextInputFocus& f) {
        debounced(f);
        if (turnedSecure || f != text) return;
        ASSERT_TRUE(registry.addMethods("/field", acc, {role("password text")}));
        turnedSecure = readings.now();
        readsBefore = readings.read.size();
    };
    source.start();
    EXPECT_EQ(readings.reportedOnceRead(text, 0), text);
    ASSERT_TRUE(turnedSecure);
    // Reported by the very poll that first reads it, not after the hide
    // delay, and that poll comes within a few periods: the phone's keyboard
    // must know before the user types. The slack is for polls that ran out
    // of time on a busy machine.
    EXPECT_EQ(readings.reportedOnceRead(secure, readsBefore), secure);
    const auto reported = std::ranges::find(readings.reported, secure, [](const auto& r) { return r.second; });
    ASSERT_NE(reported, readings.reported.end());
    constexpr double kPollPeriod = 0.25;
    EXPECT_LE(reported->first - *turnedSecure, 6 * kPollPeriod);
    // A disabled field is no field.
    ASSERT_TRUE(registry.addMethods("/field", acc, {state(editable | focused)}));
    EXPECT_EQ(readUntil([](const TextInputFocus& f) { return !f.focused; }), TextInputFocus::unfocused());
    source.stop();
}

}  // namespace
}  // namespace tarnwick
