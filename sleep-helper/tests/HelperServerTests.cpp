#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>

#include "HelperServer.h"
#include "HelperTestSupport.h"

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

const Date t0 = dateFromUnixSeconds(1'800'000'000);

// The helper's socket service in this process over an in-memory switch, with
// the clock in the test's hand and this test program admitted.
struct Served {
    TempFolder dir;
    MemorySleepSwitch sw;
    Date now = t0;
    std::vector<std::string> log;
    std::unique_ptr<HelperServer> server;

    explicit Served(std::vector<HelperAdmission::Client> allowed = {{::getuid(), ownExecutable()}}) {
        HelperServer::Options o;
        o.socket = dir.path() / "helper.sock";
        o.admission.allowed = std::move(allowed);
        o.log = [this](const std::string& line) { log.push_back(line); };
        o.clock = [this] { return now; };
        o.tickPeriod = std::chrono::hours(1);  // the test ticks by hand
        server = std::make_unique<HelperServer>(sw, std::move(o));
    }

    std::unique_ptr<LineClient> connect() {
        auto c = std::make_unique<LineClient>(dir.path() / "helper.sock");
        server->pollOnce(100);  // admission happens here
        return c;
    }
    std::function<void()> pump() {
        return [this] { server->pollOnce(5); };
    }
    // The reply's value, or nullopt when the connection ended instead.
    std::optional<nlohmann::json> ask(LineClient& c, const nlohmann::json& request) {
        c.send(request.dump());
        auto line = c.read(std::chrono::seconds(5), pump());
        if (!line) return std::nullopt;
        return nlohmann::json::parse(*line);
    }
    bool hold(LineClient& c, double lease) {
        auto r = ask(c, {{"op", "setSleepDisabled"}, {"disabled", true}, {"leaseSeconds", lease}});
        return r && r->at("sleepDisabled").get<bool>();
    }
    bool release(LineClient& c) {
        auto r = ask(c, {{"op", "setSleepDisabled"}, {"disabled", false}});
        return r && r->at("sleepDisabled").get<bool>();
    }
    // Serves until the server has seen `n` connections go.
    bool settle(std::size_t connections) {
        return waitFor([&] {
            server->pollOnce(5);
            return server->connections() == connections;
        });
    }
};

}  // namespace

TEST(HelperServer, StartsByRestoringSleep) {
    Served s;
    EXPECT_EQ(s.sw.sets, 1);
    EXPECT_EQ(s.log, std::vector<std::string>{"disablesleep 0 -> 0"});
}

TEST(HelperServer, TwoClientsHoldSleepUntilTheLastGoes) {
    Served s;
    auto a = s.connect(), b = s.connect();
    EXPECT_TRUE(s.hold(*a, 90));
    EXPECT_TRUE(s.hold(*b, 90));
    EXPECT_TRUE(s.sw.disabled);
    EXPECT_TRUE(s.release(*a));  // b still holds it
    b->close();
    ASSERT_TRUE(s.settle(1));
    EXPECT_FALSE(s.sw.disabled);
    EXPECT_EQ(s.log.back(), "client 2 gone, sleep disabled: false");
}

TEST(HelperServer, RenewalCostsNoSwitchCall) {
    Served s;
    auto a = s.connect();
    EXPECT_TRUE(s.hold(*a, 90));
    const int sets = s.sw.sets;
    s.now = addSeconds(t0, 30);
    EXPECT_TRUE(s.hold(*a, 90));
    EXPECT_EQ(s.sw.sets, sets);
}

TEST(HelperServer, LeaseEndsAtTheFirstTickAfterItsExpiry) {
    Served s;
    auto a = s.connect();
    EXPECT_TRUE(s.hold(*a, 0.2));  // a one-second lease
    s.now = addSeconds(t0, 0.5);
    s.server->tick();
    EXPECT_TRUE(s.sw.disabled);
    s.now = addSeconds(t0, 1);
    s.server->tick();
    EXPECT_FALSE(s.sw.disabled);
    EXPECT_EQ(s.server->connections(), 1u);  // the connection itself stays
}

TEST(HelperServer, FailingSwitchIsRetriedAtTheNextTick) {
    Served s;
    auto a = s.connect();
    s.sw.failWith = -EIO;
    EXPECT_FALSE(s.hold(*a, 90));
    EXPECT_EQ(s.log.back(), "disablesleep 1 -> " + std::to_string(-EIO));
    s.sw.failWith = 0;
    s.server->tick();
    EXPECT_TRUE(s.sw.disabled);
    EXPECT_TRUE(s.server->leases().isSleepDisabled());
}

TEST(HelperServer, AfterAFailedRestoreAnswersFromTheSwitchItself) {
    Served s;
    auto a = s.connect();
    EXPECT_TRUE(s.hold(*a, 90));
    s.sw.failWith = -EIO;
    // The switch is still on: saying "not disabled" here would be a lie.
    EXPECT_TRUE(s.release(*a));
    EXPECT_EQ(s.server->leases().applied(), std::nullopt);
    s.sw.failWith = 0;
    s.server->tick();
    EXPECT_FALSE(s.release(*a));
}

TEST(HelperServer, QueriesAndVersion) {
    Served s;
    auto a = s.connect();
    EXPECT_EQ(s.ask(*a, {{"op", "version"}}), (nlohmann::json{{"version", "1"}}));
    EXPECT_EQ(s.ask(*a, {{"op", "sleepDisabled"}}), (nlohmann::json{{"sleepDisabled", false}}));
    s.sw.disabled = true;  // changed behind the book's back: the query reads the system
    EXPECT_EQ(s.ask(*a, {{"op", "sleepDisabled"}}), (nlohmann::json{{"sleepDisabled", true}}));
}

TEST(HelperServer, MalformedRequestEndsTheConnectionAndItsLease) {
    for (const char* bad : {"not json", R"({"op":"reboot"})", R"({"op":"setSleepDisabled","disabled":true})",
                            R"({"op":"setSleepDisabled","disabled":"yes","leaseSeconds":9})", "[]"}) {
        Served s;
        auto a = s.connect();
        EXPECT_TRUE(s.hold(*a, 90));
        a->send(bad);
        EXPECT_EQ(a->read(std::chrono::seconds(5), s.pump()), std::nullopt) << bad;
        EXPECT_TRUE(s.settle(0)) << bad;
        EXPECT_FALSE(s.sw.disabled) << bad;
    }
}

TEST(HelperServer, OversizedLineEndsTheConnection) {
    Served s;
    auto a = s.connect();
    a->send(std::string(10000, 'x'));
    EXPECT_TRUE(s.settle(0));
}

TEST(HelperServer, RefusesPeersNotOnTheList) {
    const std::string me = ownExecutable();
    struct Case {
        const char* name;
        std::vector<HelperAdmission::Client> allowed;
    } cases[] = {
        {"nothing configured", {}},
        {"another uid", {{::getuid() + 1, me}}},
        {"another executable", {{::getuid(), "/usr/bin/true"}}},
    };
    for (auto& c : cases) {
        Served s(c.allowed);
        auto a = s.connect();
        a->send(R"({"op":"version"})");
        EXPECT_EQ(a->read(std::chrono::seconds(2), s.pump()), R"({"refused":true})") << c.name;
        EXPECT_EQ(a->read(std::chrono::seconds(2), s.pump()), std::nullopt) << c.name;
        EXPECT_EQ(s.server->connections(), 0u) << c.name;
        EXPECT_NE(s.log.back().find("refused pid "), std::string::npos) << c.name;
    }
}

TEST(HelperServer, RefusalsFloodingTheLogAreCounted) {
    Served s({{::getuid(), "/usr/bin/true"}});
    for (int i = 0; i < 25; ++i) s.connect();
    const auto refusals =
        std::count_if(s.log.begin(), s.log.end(), [](const std::string& l) { return l.starts_with("refused "); });
    EXPECT_EQ(refusals, 20);
    s.now = addSeconds(t0, 61);
    s.connect();
    EXPECT_NE(std::find(s.log.begin(), s.log.end(), "5 more connections refused, not logged"), s.log.end());
    EXPECT_TRUE(s.log.back().starts_with("refused "));
}

TEST(HelperAdmission, LoadsOnlyASafeWellFormedList) {
    TempFolder dir;
    std::string problem;
    EXPECT_TRUE(HelperAdmission::load(dir.path() / "missing.json", problem).allowed.empty());
    EXPECT_FALSE(problem.empty());

    auto good = writeConfiguration(dir.path(), R"({"clients":[{"uid":1000,"executable":"/opt/t/Tarnwick"}]})");
    problem.clear();
    auto a = HelperAdmission::load(good, problem);
    EXPECT_TRUE(problem.empty()) << problem;
    EXPECT_TRUE(a.admits(1000, "/opt/t/Tarnwick"));
    EXPECT_FALSE(a.admits(1000, "/opt/t/Tarnwick2"));

    std::filesystem::permissions(good, std::filesystem::perms::others_write, std::filesystem::perm_options::add);
    EXPECT_TRUE(HelperAdmission::load(good, problem).allowed.empty());

    for (const char* bad : {R"({"clients":[{"uid":-1,"executable":"/x"}]})", R"({"clients":[{"uid":1}]})",
                            R"({"clients":[{"uid":1,"executable":"relative"}]})", "{",
                            R"({"clients":[{"uid":1,"executable":"/x"},{"uid":"2","executable":"/y"}]})"}) {
        auto path = writeConfiguration(dir.path(), bad);
        EXPECT_TRUE(HelperAdmission::load(path, problem).allowed.empty()) << bad;
    }
}
