#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <optional>
#include <vector>

#include "DbusMock.h"
#include "ChildProcesses.h"
#include "TempFolder.h"
#include "QtTestApplication.h"
#include "linux/FprintdBiometricAuth.h"

namespace tarnwick {
namespace {

using Outcome = BiometricAuth::Outcome;
using Result = BiometricAuth::Result;
using test::DbusMock;

const QString kManagerPath = QStringLiteral("/net/reactivated/Fprint/Manager");
const QString kDevicePath = QStringLiteral("/net/reactivated/Fprint/Device/0");
const QString kDeviceInterface = QStringLiteral("net.reactivated.Fprint.Device");

QString fprintError(const char* name, const char* text) {
    return QStringLiteral("raise dbus.exceptions.DBusException('%1', name='net.reactivated.Fprint.Error.%2')")
        .arg(text, name);
}

const QString kAnswers;  // an empty body answers with nothing
const QString kDeviceFound = QStringLiteral("ret = dbus.ObjectPath('/net/reactivated/Fprint/Device/0')");
const QString kNoReader = fprintError("NoSuchDevice", "No devices available");
const QString kOneFinger = QStringLiteral("ret = ['right-index-finger']");
const QString kNoFingers = fprintError("NoEnrolledPrints", "No fingerprints enrolled");
const QString kBusy = fprintError("AlreadyInUse", "Device was already claimed");
const QString kNeverAnswers = QStringLiteral("time.sleep(60)");

using Status = std::pair<QString, bool>;  // VerifyStatus (result, done)

// A fprintd with one reader whose methods behave as the case says.
struct Daemon {
    QString defaultDevice = kDeviceFound;
    QString enrolled = kOneFinger;
    QString claim = kAnswers;
    QString verifyStart = kAnswers;
};

class Fprintd : public ::testing::Test {
protected:
    void SetUp() override {
        test::ensureQtApplication();
        bus_ = std::make_unique<test::PrivateBus>(tmp_.path());
        if (!bus_->start()) GTEST_SKIP() << "dbus-daemon could not be started";
        client_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QString::fromStdString(bus_->address()), "fprint-client"));
        ASSERT_TRUE(client_->isConnected());
    }
    void TearDown() override {
        mock_.reset();
        client_.reset();
        QDBusConnection::disconnectFromBus("fprint-client");
    }

    void startDaemon(const Daemon& d) {
        mock_ = std::make_unique<DbusMock>();
        ASSERT_TRUE(mock_->start(bus_->address(), FprintdBiometricAuth::kService, kManagerPath,
                                 "net.reactivated.Fprint.Manager"))
            << "python3-dbusmock could not be started";
        ASSERT_TRUE(mock_->addMethods(kManagerPath, "net.reactivated.Fprint.Manager",
                                      {{"GetDefaultDevice", "", "o", d.defaultDevice},
                                       {"GetDevices", "", "ao", "ret = [dbus.ObjectPath('" + kDevicePath + "')]"}}));
        ASSERT_TRUE(mock_->addObject(kDevicePath, kDeviceInterface, {{"name", QStringLiteral("Mock reader")}},
                                     {{"ListEnrolledFingers", "s", "as", d.enrolled},
                                      {"Claim", "s", "", d.claim},
                                      {"Release", "", "", kAnswers},
                                      {"VerifyStart", "s", "", d.verifyStart},
                                      {"VerifyStop", "", "", kAnswers}}));
    }

    static bool waitFor(const std::function<bool()>& done, int ms = 10000) {
        QDeadlineTimer deadline(ms);
        while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        return done();
    }
    int calls(const char* method) const { return mock_ ? mock_->calls(kDevicePath, method) : 0; }
    bool emitStatus(const Status& s) {
        return mock_->emitSignal(kDevicePath, kDeviceInterface, "VerifyStatus", "sb", {s.first, s.second});
    }
    // Starts an evaluation and collects its results; checks none arrives
    // before evaluate has returned.
    std::shared_ptr<std::vector<Result>> evaluate(FprintdBiometricAuth& auth) {
        auto results = std::make_shared<std::vector<Result>>();
        auto returned = std::make_shared<bool>(false);
        auth.evaluate([results, returned](const Result& r) {
            EXPECT_TRUE(*returned) << "completion ran inside evaluate";
            results->push_back(r);
        });
        *returned = true;
        return results;
    }

    test::TempFolder tmp_;
    std::unique_ptr<test::PrivateBus> bus_;
    std::unique_ptr<QDBusConnection> client_;
    std::unique_ptr<DbusMock> mock_;
};

struct Case {
    const char* name = "";
    std::optional<Daemon> daemon = std::nullopt;
    // Once the verification has started: statuses the reader sends, or the daemon leaving.
    std::vector<Status> statuses = {};
    bool vanish = false;
    FprintdBiometricAuth::Timing timing = {};
    bool available = false;
    Outcome outcome = Outcome::failed;
    bool unavailable = false;  // reported as "could not start at all"
    bool handedBack = false;   // VerifyStop (when started) and Release were called
};

class FprintdEvaluation : public Fprintd, public ::testing::WithParamInterface<Case> {};

const FprintdBiometricAuth::Timing kPatient{5000, 10000, 0};

const Case kCases[] = {
    {.name = "NoDaemon", .daemon = std::nullopt, .timing = kPatient, .unavailable = true},
    {.name = "NoReader", .daemon = Daemon{.defaultDevice = kNoReader}, .timing = kPatient, .unavailable = true},
    {.name = "NoFingerEnrolled",
     .daemon = Daemon{.enrolled = kNoFingers, .verifyStart = kNoFingers},
     .timing = kPatient,
     .handedBack = true},
    {.name = "MatchAfterAScanToRetry",
     .daemon = Daemon{},
     .statuses = {{"verify-retry-scan", false}, {"verify-match", true}},
     .timing = kPatient,
     .available = true,
     .outcome = Outcome::success,
     .handedBack = true},
    {.name = "NoMatch",
     .daemon = Daemon{},
     .statuses = {{"verify-no-match", true}},
     .timing = kPatient,
     .available = true,
     .handedBack = true},
    {.name = "ReaderUnplugged",
     .daemon = Daemon{},
     .statuses = {{"verify-disconnected", true}},
     .timing = kPatient,
     .available = true,
     .handedBack = true},
    {.name = "DeviceBusy", .daemon = Daemon{.claim = kBusy}, .timing = kPatient, .available = true},
    {.name = "DaemonLeavesMidVerify", .daemon = Daemon{}, .vanish = true, .timing = kPatient, .available = true},
    {.name = "ClaimNeverAnswered",
     .daemon = Daemon{.claim = kNeverAnswers},
     .timing = {500, 10000, 0},
     .available = true},
    {.name = "NobodyTouchesTheReader",
     .daemon = Daemon{},
     .timing = {5000, 300, 0},
     .available = true,
     .outcome = Outcome::cancelled,
     .handedBack = true},
};

TEST_P(FprintdEvaluation, ReadsAvailabilityAndReducesTheVerificationToOneOutcome) {
    const Case& c = GetParam();
    if (c.daemon) {
        ASSERT_NO_FATAL_FAILURE(startDaemon(*c.daemon));
    }
    FprintdBiometricAuth auth(*client_, c.timing);

    std::optional<bool> reading;
    auth.refreshAvailability([&](bool available) { reading = available; });
    ASSERT_TRUE(waitFor([&] { return reading.has_value(); }));
    EXPECT_EQ(*reading, c.available);
    EXPECT_EQ(auth.isAvailable(), c.available);

    auto results = evaluate(auth);
    if (!c.statuses.empty() || c.vanish) {
        ASSERT_TRUE(waitFor([&] { return calls("VerifyStart") == 1; }));
        for (const auto& s : c.statuses) {
            ASSERT_TRUE(emitStatus(s));
        }
        if (c.vanish) mock_->stop();
    }
    ASSERT_TRUE(waitFor([&] { return !results->empty(); }));
    const Result& r = results->front();
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.unavailable, c.unavailable);
    EXPECT_EQ(r.description.empty(), c.outcome == Outcome::success) << r.description;
    if (c.handedBack) {
        EXPECT_TRUE(waitFor([&] { return calls("Release") == 1; }));
        EXPECT_EQ(calls("VerifyStop"), calls("VerifyStart"));
    }
    EXPECT_EQ(results->size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, FprintdEvaluation, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Fprintd, OnlyTheServiceOwnerCanReportAMatch) {
    ASSERT_NO_FATAL_FAILURE(startDaemon({}));
    FprintdBiometricAuth auth(*client_, kPatient);
    auto results = evaluate(auth);
    ASSERT_TRUE(waitFor([&] { return calls("VerifyStart") == 1; }));

    auto impostor = QDBusConnection::connectToBus(QString::fromStdString(bus_->address()), "impostor");
    auto forged = QDBusMessage::createSignal(kDevicePath, kDeviceInterface, "VerifyStatus");
    forged << QStringLiteral("verify-match") << true;
    impostor.send(forged);
    impostor.interface()->serviceOwner("org.freedesktop.DBus");  // routed before the daemon speaks
    QDBusConnection::disconnectFromBus("impostor");

    ASSERT_TRUE(emitStatus({"verify-no-match", true}));
    ASSERT_TRUE(waitFor([&] { return !results->empty(); }));
    EXPECT_EQ(results->front().outcome, Outcome::failed) << "the forged match was believed";
}

TEST_F(Fprintd, AReplyToAnEndedEvaluationIsIgnored) {
    ASSERT_NO_FATAL_FAILURE(startDaemon({}));
    FprintdBiometricAuth auth(*client_, kPatient);

    auto first = evaluate(auth);
    ASSERT_TRUE(waitFor([&] { return calls("VerifyStart") == 1; }));
    auth.cancel();
    // The reader matches just after the cancel, and a new evaluation starts at once.
    ASSERT_TRUE(emitStatus({"verify-match", true}));
    auto second = evaluate(auth);
    ASSERT_TRUE(waitFor([&] { return calls("VerifyStart") == 2; }));
    EXPECT_EQ(calls("Release"), 1) << "the cancelled evaluation kept the reader";
    ASSERT_TRUE(emitStatus({"verify-no-match", true}));

    ASSERT_TRUE(waitFor([&] { return !second->empty(); }));
    EXPECT_EQ(second->front().outcome, Outcome::failed) << "the first evaluation's match went to the second";
    ASSERT_EQ(first->size(), 1u);
    EXPECT_EQ(first->front().outcome, Outcome::cancelled);
}

TEST_F(Fprintd, ACancelWhileTheClaimIsOnItsWayStillReleasesTheReader) {
    ASSERT_NO_FATAL_FAILURE(startDaemon({.claim = QStringLiteral("time.sleep(0.3)")}));
    FprintdBiometricAuth auth(*client_, kPatient);
    auto results = evaluate(auth);
    ASSERT_TRUE(waitFor([&] { return calls("Claim") == 1; }));
    auth.cancel();
    ASSERT_TRUE(waitFor([&] { return calls("Release") == 1; }));
    EXPECT_EQ(calls("VerifyStart"), 0);
    ASSERT_EQ(results->size(), 1u);
    EXPECT_EQ(results->front().outcome, Outcome::cancelled);
}

}  // namespace
}  // namespace tarnwick
