// Coding rules of the payload records that go beyond the field lists: what a
// reader tolerates, what it refuses, and the few records with behaviour.
#include <gtest/gtest.h>

#include "Envelope.h"

using namespace tarnwick;
using K = cjson::DecodingError::Kind;

namespace {

#define U "0F8E4A2C-1B3D-4E5F-8A9B-0C1D2E3F4A5B"
const Uuid kID = *Uuid::parse(U);
const Date kAt = *iso8601::parse("2026-06-09T18:11:31Z");

template <class T>
K failureOf(std::string_view text) {
    try {
        (void)cjson::decode<T>(text);
    } catch (const cjson::DecodingError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "decoded: " << text;
    return K::dataCorrupted;
}

}  // namespace

TEST(HelloAndStatus, FeaturesGiveCapabilities) {
    const auto hello = [](const std::string& features) {
        return cjson::decode<Hello>(R"({"role":"mac","deviceID":")" U R"(","deviceName":"p","appVersion":"1")" +
                                    features + "}");
    };
    EXPECT_FALSE(hello("").supports(Hello::Feature::proximity));
    EXPECT_FALSE(hello(R"(,"features":[])").supports(Hello::Feature::proximity));
    const Hello h = hello(R"(,"features":["proximity","input.v1","teleport"])");
    EXPECT_EQ(h.role, DeviceRole::mac);  // read like any other
    EXPECT_TRUE(h.supports(Hello::Feature::proximity));
    EXPECT_TRUE(h.supports(Hello::Feature::remoteInput));
    EXPECT_FALSE(h.supports(Hello::Feature::controls));
    EXPECT_FALSE(hello(R"(,"features":["Proximity"])").supports(Hello::Feature::proximity));
}

TEST(HelloAndStatus, StatusReadingRules) {
    EXPECT_EQ(cjson::encode(Status{}), R"({"agents":[],"lockState":"unlocked","metrics":{}})");
    EXPECT_EQ(cjson::decode<Status>(R"({"agents":[],"lockState":"unlocked","metrics":{}})"), Status{});
    const Status failed = cjson::decode<Status>(
        R"({"agents":[{"id":"codex:1","name":"Codex","state":"failed"}],"lockState":"locked","metrics":{}})");
    EXPECT_EQ(failed.agents.at(0).state, Status::Agent::State::failed);

    EXPECT_EQ(failureOf<Status>(R"({"lockState":"unlocked","metrics":{}})"), K::keyNotFound);
    EXPECT_EQ(failureOf<Status>(R"({"agents":[],"lockState":"Locked","metrics":{}})"), K::dataCorrupted);
    EXPECT_EQ(failureOf<Status>(R"({"agents":[{"id":"a","state":"idle"}],"lockState":"locked","metrics":{}})"),
              K::keyNotFound);
    EXPECT_EQ(cjson::decode<Lock>(R"({"reason":"away"})").reason, "away");
    EXPECT_EQ(cjson::decode<Lock>("{}"), Lock{});
}

TEST(HelloAndStatus, MetricsRanges) {
    StatusMetrics sample;
    sample.batteryLevel = 0.82;
    sample.cpuUsage = 0.17;
    sample.isCharging = true;
    sample.memoryTotalBytes = 17'179'869'184;
    sample.memoryUsage = 0.64;
    sample.memoryUsedBytes = 10'995'116'278;
    sample.thermal = StatusMetrics::Thermal::nominal;
    const char* text = R"({"batteryLevel":0.82,"cpuUsage":0.17,"isCharging":true,"memoryTotalBytes":17179869184,)"
                       R"("memoryUsage":0.64,"memoryUsedBytes":10995116278,"thermal":"nominal"})";
    EXPECT_EQ(cjson::encode(sample), text);
    EXPECT_EQ(cjson::decode<StatusMetrics>(text), sample);

    const auto m = cjson::decode<StatusMetrics>(R"({"memoryTotalBytes":18446744073709551615,"thermal":"serious"})");
    EXPECT_EQ(m.memoryTotalBytes, 18446744073709551615ull);
    EXPECT_EQ(m.thermal, StatusMetrics::Thermal::serious);
    EXPECT_EQ(failureOf<StatusMetrics>(R"({"memoryUsedBytes":-1})"), K::dataCorrupted);
    EXPECT_EQ(failureOf<StatusMetrics>(R"({"thermal":"Nominal"})"), K::dataCorrupted);
    EXPECT_EQ(failureOf<StatusMetrics>(R"({"isCharging":1})"), K::typeMismatch);
}

TEST(AgentPayloads, OptionalKeysAndExactTexts) {
    const AgentEvent started{
        kID,          "codex:s1",   "Codex \xC2\xB7 api", AgentEvent::Kind::started, "Started in api",
        std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(cjson::encode(started), R"({"agentID":"codex:s1","agentName":"Codex · api","eventID":")" U
                                      R"(","kind":"started","summary":"Started in api"})");
    EXPECT_EQ(cjson::decode<AgentEvent>(cjson::encode(started)), started);
    auto withKind = cjson::Codec<AgentEvent>::encode(started);
    withKind["approvalKind"] = "edit";
    EXPECT_EQ(cjson::Codec<AgentEvent>::decode(withKind).approvalKind, AgentEvent::ApprovalKind::edit);

    EXPECT_EQ(failureOf<AgentDecision>(R"({"eventID":")" U R"(","decision":"Approve"})"), K::dataCorrupted);
    EXPECT_EQ(failureOf<AgentDecision>(R"({"eventID":"nope","decision":"deny"})"), K::dataCorrupted);

    Alert alert{kID, Alert::Severity::warning, "Hot", std::nullopt, Alert::Category::thermal, std::nullopt};
    Alert raised = alert;
    raised.raisedAt = kAt;
    EXPECT_NE(alert, raised);
    EXPECT_EQ(failureOf<Alert>(R"({"alertID":")" U R"(","severity":"warning","title":"x","raisedAt":"soon"})"),
              K::dataCorrupted);
    // A date the clock cannot hold is refused, not overflowed.
    for (const char* year : {"9999", "0001", "2263"})
        EXPECT_EQ(failureOf<Alert>(R"({"alertID":")" U R"(","severity":"info","title":"x","raisedAt":")" +
                                   std::string(year) + R"(-01-01T00:00:00Z"})"),
                  K::dataCorrupted)
            << year;
}

TEST(ActionPayload, DecodingTable) {
    using A = Action;
    const std::pair<const char*, Action> good[] = {
        {R"({"volume":{"level":0.25}})", A{A::Volume{0.25}}},
        {R"({"volume":{"level":0.25},"brighten":{"x":1}})", A{A::Volume{0.25}}},  // unknown keys are ignored
        {R"({"caffeinate":{"enabled":true}})", A{A::Caffeinate{true, std::nullopt}}},
        {R"({"caffeinate":{"durationSeconds":null,"enabled":true}})", A{A::Caffeinate{true, std::nullopt}}},
        {R"({"caffeinate":{"durationSeconds":3600,"enabled":true}})", A{A::Caffeinate{true, 3600}}},
        {R"({"display":{"brightness":0.8}})", A{A::Display{0.8}}},
        {R"({"openApp":{"bundleID":"com.apple.Safari"}})", A{A::OpenApp{"com.apple.Safari"}}},
        {R"({"keepAwake":{"command":{"start":{"mode":{"duration":{"seconds":3600}}}}}})",
         A{A::KeepAwake{KeepAwakeCommand::start(KeepAwakeMode::duration(3600))}}},
    };
    for (const auto& [text, action] : good) EXPECT_EQ(cjson::decode<Action>(text), action) << text;
    EXPECT_EQ(cjson::encode(A{A::Caffeinate{true, std::nullopt}}), R"({"caffeinate":{"enabled":true}})");
    EXPECT_NE((A{A::Caffeinate{true, std::nullopt}}), (A{A::Caffeinate{true, 0}}));

    const std::pair<const char*, K> bad[] = {
        {R"({"brighten":{"x":1}})", K::typeMismatch},
        {R"({"volume":{"level":0.5},"mute":{"muted":true}})", K::typeMismatch},
        {R"({"openApp":{}})", K::keyNotFound},
        {R"({"openApp":"x"})", K::typeMismatch},
        {R"({"caffeinate":{"durationSeconds":1.5,"enabled":true}})", K::dataCorrupted},
        {R"({"keepAwake":{"command":{"duration":{"seconds":3600.5}}}})", K::typeMismatch},
        {R"(["volume"])", K::typeMismatch},
    };
    for (const auto& [text, kind] : bad) EXPECT_EQ(failureOf<Action>(text), kind) << text;
    try {
        (void)cjson::decode<Action>(R"({"brighten":{}})");
    } catch (const cjson::DecodingError& e) {
        EXPECT_STREQ(e.what(), cjson::kInvalidCaseCount);
    }
}

TEST(KeepAwakePayloads, JsonForms) {
    const std::pair<KeepAwakeCommand, const char*> forms[] = {
        {KeepAwakeCommand::start(KeepAwakeMode::duration(3600)), R"({"start":{"mode":{"duration":{"seconds":3600}}}})"},
        {KeepAwakeCommand::start(KeepAwakeMode::until(kAt)),
         R"({"start":{"mode":{"until":{"date":"2026-06-09T18:11:31Z"}}}})"},
        {KeepAwakeCommand::start(KeepAwakeMode::indefinite()), R"({"start":{"mode":{"indefinite":{}}}})"},
        {KeepAwakeCommand::stop(), R"({"stop":{}})"},
        {KeepAwakeCommand::setLidClosed(true), R"({"setLidClosed":{"enabled":true}})"},
        {KeepAwakeCommand::setSleepWhenDone(false), R"({"setSleepWhenDone":{"enabled":false}})"},
    };
    for (const auto& [command, text] : forms) {
        EXPECT_EQ(cjson::encode(command), text);
        EXPECT_EQ(cjson::decode<KeepAwakeCommand>(text), command);
    }
    EXPECT_EQ(failureOf<KeepAwakeMode>(R"({"duration":{"seconds":3600.5}})"), K::dataCorrupted);

    const char* example =
        R"({"activeAgents":2,"lidClosed":false,"lidClosedAvailable":true,"mode":{"untilAgentsFinish":{}},"sleepWhenDone":true})";
    const auto status = cjson::decode<KeepAwakeStatus>(example);
    EXPECT_TRUE(status.isOn());
    EXPECT_FALSE(status.sleepAt);
    EXPECT_EQ(cjson::encode(status), example);
    EXPECT_FALSE(KeepAwakeStatus::off().isOn());
    EXPECT_EQ(cjson::encode(KeepAwakeStatus::off()),
              R"({"activeAgents":0,"lidClosed":false,"lidClosedAvailable":false,"sleepWhenDone":false})");
    EXPECT_EQ(failureOf<KeepAwakeStatus>(R"({"activeAgents":0,"lidClosed":false,"sleepWhenDone":false})"),
              K::keyNotFound);

    EXPECT_EQ(std::hash<KeepAwakeMode>{}(KeepAwakeMode::duration(60)),
              std::hash<KeepAwakeMode>{}(KeepAwakeMode::duration(60)));
    EXPECT_NE(KeepAwakeMode::duration(60), KeepAwakeMode::duration(61));
}

TEST(KeepAwakePayloads, PendingSleepDeliversOneSleepAtMostOnce) {
    PendingSleep p;
    EXPECT_TRUE(p.request(false));
    EXPECT_FALSE(p.isPending());

    EXPECT_FALSE(p.request(true));
    EXPECT_FALSE(p.helperChanged(true));
    EXPECT_TRUE(p.isPending());
    EXPECT_TRUE(p.helperChanged(false));
    EXPECT_FALSE(p.helperChanged(false));
    EXPECT_FALSE(p.deadline());

    p.request(true);
    EXPECT_TRUE(p.deadline());
    EXPECT_FALSE(p.deadline());
    EXPECT_FALSE(p.helperChanged(false));

    p.request(true);
    p.cancel();
    EXPECT_FALSE(p.helperChanged(false));
    EXPECT_FALSE(p.deadline());
}

TEST(RemoteInputPayloads, ModifiersAndCases) {
    const auto any = cjson::decode<KeyEvent>(R"({"key":{"_0":"delete","modifiers":16}})");
    const auto& key = std::get<KeyEvent::Key>(any.value);
    EXPECT_EQ(key.key, SpecialKey::deleteKey);
    for (auto m : {KeyModifiers::command(), KeyModifiers::option(), KeyModifiers::control(), KeyModifiers::shift()})
        EXPECT_FALSE(key.modifiers.contains(m));
    EXPECT_EQ(cjson::encode(key.modifiers), "16");

    KeyModifiers m = KeyModifiers::of({KeyModifiers::command(), KeyModifiers::shift()});
    EXPECT_EQ(m.rawValue, 9);
    m.remove(KeyModifiers::command());
    EXPECT_EQ(m, KeyModifiers::shift());
    EXPECT_TRUE(m.isSubset(KeyModifiers::shift() | KeyModifiers::option()));

    const std::pair<const char*, K> bad[] = {
        {R"({"button":{"_0":"middle","down":true,"clickCount":1}})", K::dataCorrupted},
        {R"({"move":{"dx":1,"dy":1},"scroll":{"dx":1,"dy":1,"phase":"began"}})", K::typeMismatch},
        {R"({"scroll":{"dx":1,"dy":1}})", K::keyNotFound},
    };
    for (const auto& [text, kind] : bad) EXPECT_EQ(failureOf<PointerEvent>(text), kind) << text;
    EXPECT_EQ(failureOf<KeyEvent>(R"({"shortcut":{"_0":"c","modifiers":"cmd"}})"), K::typeMismatch);

    // Sizes are the input gate's business, not the reader's.
    std::string events;
    for (int i = 0; i < 100; ++i) events += std::string(i ? "," : "") + R"({"move":{"dx":1,"dy":1}})";
    EXPECT_EQ(cjson::decode<PointerInput>(R"({"sentAtMillis":1,"events":[)" + events + "]}").events.size(), 100u);
    const auto longText =
        cjson::decode<KeyboardInput>(R"({"events":[{"text":{"_0":")" + std::string(10'000, 'a') + R"("}}]})");
    EXPECT_EQ(std::get<KeyEvent::Text>(longText.events.at(0).value).text.size(), 10'000u);

    EXPECT_EQ(cjson::encode(TextInputFocus::unfocused()), R"({"focused":false,"secure":false})");
    EXPECT_NE(TextInputFocus::unfocused(), (TextInputFocus{false, false, "Terminal"}));
}

TEST(UnlockAndProximityPayloads, FallbacksAndValidReadings) {
    const auto unknown = cjson::decode<UnlockResult>(R"({"accepted":false,"refusal":"solarFlare"})");
    EXPECT_EQ(unknown.refusal, UnlockRefusal::refused);
    const auto bare = cjson::decode<UnlockResult>(R"({"accepted":true})");
    EXPECT_FALSE(bare.challengeID);
    EXPECT_FALSE(bare.refusal);
    EXPECT_EQ(failureOf<UnlockResponse>(R"({"challengeID":")" U R"(","signature":"AQID","rssi":-60.5})"),
              K::dataCorrupted);

    const std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> readings[] = {
        {-60, -60},
        {-1, -1},
        {-127, -127},
        {-128, std::nullopt},
        {0, std::nullopt},
        {5, std::nullopt},
        {std::nullopt, std::nullopt}};
    for (const auto& [rssi, valid] : readings) EXPECT_EQ((ProximityReport{1, rssi}.validRSSI()), valid);
    EXPECT_EQ(cjson::encode(ProximityReport{3, std::nullopt}), R"({"sequence":3})");
}
