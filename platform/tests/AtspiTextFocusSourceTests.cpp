// The focus watcher over AT-SPI. Against a real accessibility bus (the bus
// launcher on a private session bus) and a Qt window with accessibility on: a
// line edit reads as text and a button as nothing, reported as a loss only
// after 0.5 s. This Qt names its password fields plain "text", so the secure
// case runs against a stand-in registry whose application has a field of the
// "password text" role. No accessibility bus at all reads as unfocused.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDeadlineTimer>
#include <QProcess>
#include <algorithm>
#include <optional>
#include <vector>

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
        env_ = QProcessEnvironment::systemEnvironment();
        env_.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromStdString(bus_.address()));
        env_.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display_.name()));
        env_.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env_.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        env_.insert(QStringLiteral("QT_ACCESSIBILITY"), QStringLiteral("1"));
        env_.insert(QStringLiteral("NO_AT_BRIDGE"), QStringLiteral("0"));
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
    }
    void TearDown() override {
        // Asked to end, the launcher takes its bus daemon with it; killed, it
        // would leave that daemon behind.
        for (QProcess* p : {&app_, &launcher_}) {
            if (p->state() == QProcess::NotRunning) continue;
            p->terminate();
            if (!p->waitForFinished(5000)) {
                p->kill();
                p->waitForFinished(5000);
            }
        }
    }

    bool startLauncher() {
        launcher_.setProcessEnvironment(env_);
        launcher_.start(QStringLiteral("/usr/libexec/at-spi-bus-launcher"), {QStringLiteral("--launch-immediately")});
        return launcher_.waitForStarted(5000);
    }
    bool startApp() {
        app_.setProcessEnvironment(env_);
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
    QProcessEnvironment env_;
    QProcess launcher_, app_;
};

TEST_F(AtspiFocus, WithoutAnAccessibilityBusEveryReadingIsUnfocused) {
    EXPECT_EQ(AtspiTextFocusSource::readNow(), TextInputFocus::unfocused());
}

// Polls with the watcher and debounces as the controller does.
class DebouncedReadings {
public:
    explicit DebouncedReadings(AtspiTextFocusSource& source) {
        clock_.setRemainingTime(600000);
        source.onReading = [this](const TextInputFocus& f) {
            read.push_back(f);
            if (auto v = debouncer_.update(f, now())) reported.emplace_back(now(), *v);
            reportedWhenRead.push_back(reported.empty() ? TextInputFocus::unfocused() : reported.back().second);
        };
    }
    double now() const { return (600000 - double(clock_.remainingTime())) / 1000.0; }
    bool waitFor(std::size_t count) {
        QDeadlineTimer deadline(15000);
        while (reported.size() < count && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        return reported.size() >= count;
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
    QDeadlineTimer clock_;
    FocusDebouncer debouncer_{0.5};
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

TEST_F(AtspiFocus, APasswordFieldReadsAsSecureAtOnce) {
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
