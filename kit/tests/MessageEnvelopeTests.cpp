// The envelope and the 22 message kinds: each kind against a golden text
// (examples given for the protocol where there are some, else built from the
// field tables), the reading failures a session turns into a dropped
// connection, and the size a message takes on each transport.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "Companion/FrameBudget.h"
#include "Envelope.h"

using namespace tarnwick;

namespace {

const Uuid kID = *Uuid::parse("0F8E4A2C-1B3D-4E5F-8A9B-0C1D2E3F4A5B");
const Date kAt = *iso8601::parse("2026-06-09T18:11:31Z");
#define U "0F8E4A2C-1B3D-4E5F-8A9B-0C1D2E3F4A5B"
#define D "2026-06-09T18:11:31Z"

struct Golden {
    Message message;
    std::string text;
};

std::vector<Golden> goldens() {
    Status status;
    status.lockState = Status::LockState::locked;
    status.lockedSince = kAt;
    status.metrics.cpuUsage = 0.17;
    status.metrics.thermal = StatusMetrics::Thermal::nominal;
    status.agents = {{"claudeCode:s1", "Claude Code \xC2\xB7 web", Status::Agent::State::running}};
    status.keepAwake = KeepAwakeStatus{.mode = KeepAwakeMode::untilAgentsFinish(),
                                       .lidClosedAvailable = true,
                                       .sleepWhenDone = true,
                                       .activeAgents = 2};
    status.display = DisplayStatus{false};

    return {
        {Hello{DeviceRole::phone, kID, "Pat's phone", "1.4", std::vector<std::string>{"proximity", "input.v1"}},
         R"({"payload":{"appVersion":"1.4","deviceID":")" U
         R"(","deviceName":"Pat's phone","features":["proximity","input.v1"],"role":"phone"},"type":"hello"})"},
        {status,
         R"({"payload":{"agents":[{"id":"claudeCode:s1","name":"Claude Code · web","state":"running"}],"display":{"dimmed":false},)"
         R"("keepAwake":{"activeAgents":2,"lidClosed":false,"lidClosedAvailable":true,"mode":{"untilAgentsFinish":{}},"sleepWhenDone":true},)"
         R"("lockState":"locked","lockedSince":")" D
         R"(","metrics":{"cpuUsage":0.17,"thermal":"nominal"}},"type":"status"})"},
        {Lock{}, R"({"payload":{},"type":"lock"})"},
        {UnlockRequest{kID}, R"({"payload":{"requestID":")" U R"("},"type":"unlockRequest"})"},
        {UnlockChallenge{kID, ByteVector(32, 0), kAt, addSeconds(kAt, 30), kID},
         R"({"payload":{"challengeID":")" U R"(","expiresAt":"2026-06-09T18:12:01Z","issuedAt":")" D R"(","macID":")" U
         R"(","nonce":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},"type":"unlockChallenge"})"},
        {UnlockResponse{kID, {1, 2, 3}, -60},
         R"({"payload":{"challengeID":")" U R"(","rssi":-60,"signature":"AQID"},"type":"unlockResponse"})"},
        {UnlockResult{std::nullopt, false, UnlockRefusal::notLocked},
         R"({"payload":{"accepted":false,"refusal":"notLocked"},"type":"unlockResult"})"},
        {Unpair{}, R"({"payload":{},"type":"unpair"})"},
        {AgentEvent{kID, "claudeCode:s1", "Claude Code \xC2\xB7 web", AgentEvent::Kind::needsApproval, "Run npm test",
                    "npm test -- --watch=false", "/home/pat/web", AgentEvent::ApprovalKind::command},
         R"({"payload":{"agentID":"claudeCode:s1","agentName":"Claude Code · web","approvalKind":"command",)"
         R"("detail":"npm test -- --watch=false","eventID":")" U R"(","kind":"needsApproval","summary":"Run npm test",)"
         R"("workingDirectory":"/home/pat/web"},"type":"agentEvent"})"},
        {AgentDecision{kID, AgentDecision::Decision::approve},
         R"({"payload":{"decision":"approve","eventID":")" U R"("},"type":"agentDecision"})"},
        {Action{Action::Volume{0.5}}, R"({"payload":{"volume":{"level":0.5}},"type":"action"})"},
        {Alert{kID, Alert::Severity::critical, "Usage limit", "Claude Code is at 95%", Alert::Category::usageLimit,
               kAt},
         R"({"payload":{"alertID":")" U R"(","body":"Claude Code is at 95%","category":"usageLimit","raisedAt":")" D
         R"(","severity":"critical","title":"Usage limit"},"type":"alert"})"},
        {IntruderPhoto{kID, kAt, 3, {0xFF, 0xD8, 0xFF}, 0, 1, 3},
         R"({"payload":{"capturedAt":")" D
         R"(","chunkCount":1,"chunkIndex":0,"failedAttempts":3,"jpegData":"/9j/","photoID":")" U
         R"(","totalBytes":3},"type":"intruderPhoto"})"},
        {ProximityProbe{7}, R"({"payload":{"sequence":7},"type":"proximityProbe"})"},
        {ProximityReport{7, -62}, R"({"payload":{"rssi":-62,"sequence":7},"type":"proximityReport"})"},
        {AppIcon{"org.example.Editor", "0123456789ab", {0x89, 0x50, 0x4E, 0x47}},
         R"({"payload":{"bundleID":"org.example.Editor","iconID":"0123456789ab","png":"iVBORw=="},"type":"appIcon"})"},
        {AppIconRequest{{"org.example.Editor", "org.example.Mail"}},
         R"({"payload":{"bundleIDs":["org.example.Editor","org.example.Mail"]},"type":"appIconRequest"})"},
        {ActionResult{.kind = ActionResult::Kind::dimDisplay, .subject = "off", .succeeded = true},
         R"({"payload":{"kind":"dimDisplay","subject":"off","succeeded":true},"type":"actionResult"})"},
        {PointerInput{1781028691000,
                      {{PointerEvent::Move{3.5, -2.25}},
                       {PointerEvent::Button{PointerButton::left, true, 2}},
                       {PointerEvent::Scroll{0, -4.5, ScrollPhase::momentum}},
                       {PointerEvent::Gesture{SystemGesture::appExpose}}}},
         R"({"payload":{"events":[{"move":{"dx":3.5,"dy":-2.25}},{"button":{"_0":"left","clickCount":2,"down":true}},)"
         R"({"scroll":{"dx":0,"dy":-4.5,"phase":"momentum"}},{"gesture":{"_0":"appExpose"}}],"sentAtMillis":1781028691000},"type":"pointer"})"},
        {KeyboardInput{{{KeyEvent::Text{"hi"}},
                        {KeyEvent::Key{SpecialKey::returnKey, {}}},
                        {KeyEvent::Shortcut{"c", KeyModifiers::of({KeyModifiers::command(), KeyModifiers::shift()})}}}},
         R"({"payload":{"events":[{"text":{"_0":"hi"}},{"key":{"_0":"returnKey","modifiers":0}},{"shortcut":{"_0":"c","modifiers":9}}]},"type":"keyboard"})"},
        {TrackpadSession{true}, R"({"payload":{"active":true},"type":"trackpadSession"})"},
        {TextInputFocus{true, false, "Terminal"},
         R"({"payload":{"appName":"Terminal","focused":true,"secure":false},"type":"textInputFocus"})"},
    };
}

cjson::DecodingError::Kind decodeFailure(std::string_view text) {
    try {
        (void)Envelope::decode(text);
    } catch (const cjson::DecodingError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "decoded: " << text;
    return cjson::DecodingError::Kind::dataCorrupted;
}

std::string envelopeText(const std::string& message, const std::string& version = "1") {
    return R"({"id":")" U R"(","message":)" + message + R"(,"sentAt":")" D R"(","version":)" + version + "}";
}

}  // namespace

TEST(Envelope, EveryKindMatchesItsGoldenTextAndRoundTrips) {
    const auto cases = goldens();
    std::set<MessageKind> seen;
    for (const auto& [message, text] : cases) {
        const std::string kind = kMessageKindTexts.text(message.kind());
        seen.insert(message.kind());
        EXPECT_EQ(cjson::encode(message), text) << kind;
        EXPECT_EQ(cjson::decode<Message>(text), message) << kind;

        const Envelope envelope{Envelope::currentVersion, kID, kAt, message};
        const ByteVector bytes = envelope.encoded();
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), envelopeText(text)) << kind;
        EXPECT_EQ(Envelope::decode(bytes), envelope) << kind;
    }
    EXPECT_EQ(seen.size(), kAllMessageKinds.size());
}

TEST(Envelope, EnumerationPayloadShapes) {
    EXPECT_EQ(cjson::encode(Message(Action{Action::KeepAwake{KeepAwakeCommand::cancelSleep()}})),
              R"({"payload":{"keepAwake":{"command":{"cancelSleep":{}}}},"type":"action"})");
    EXPECT_EQ(cjson::encode(Message(Lock{"left the desk"})), R"({"payload":{"reason":"left the desk"},"type":"lock"})");
}

TEST(Envelope, ReadingFailuresAndWhatIsTolerated) {
    using K = cjson::DecodingError::Kind;
    // Unpair's payload is never read, but it must be there.
    EXPECT_EQ(cjson::decode<Message>(R"({"type":"unpair","payload":null})").kind(), MessageKind::unpair);
    EXPECT_EQ(cjson::decode<Message>(R"({"type":"unpair","payload":[1,"x"]})").kind(), MessageKind::unpair);
    EXPECT_EQ(cjson::decode<Message>(R"({"type":"lock","payload":{},"extra":3})").kind(), MessageKind::lock);

    const std::pair<std::string, K> failures[] = {
        {envelopeText(R"({"type":"unpair"})"), K::keyNotFound},
        {envelopeText(R"({"type":"Hello","payload":{}})"), K::dataCorrupted},  // kinds are matched exactly
        {envelopeText(R"({"type":"teleport","payload":{}})"), K::dataCorrupted},
        {envelopeText(R"({"payload":{}})"), K::keyNotFound},
        {envelopeText(R"({"type":"lock","payload":null})"), K::valueNotFound},
        {envelopeText(R"({"type":"status","payload":{"lockState":"unlocked","metrics":{}}})"), K::keyNotFound},
        // The message is read before anyone looks at the version.
        {envelopeText(R"({"type":"teleport","payload":{}})", "2"), K::dataCorrupted},
        {R"({"id":")" U R"(","message":{"type":"lock","payload":{}},"version":1})", K::keyNotFound},
        {R"({"message":{"type":"lock","payload":{}},"sentAt":")" D R"(","version":1})", K::keyNotFound},
        {R"([1])", K::typeMismatch},
    };
    for (const auto& [text, kind] : failures) EXPECT_EQ(decodeFailure(text), kind) << text;

    // A well-formed envelope of another version reads; the session compares
    // the version and drops the connection.
    EXPECT_EQ(Envelope::decode(envelopeText(R"({"type":"lock","payload":{}})", "2")).version, 2);
}

TEST(Envelope, NonFiniteNumbersCannotBeSent) {
    Status status;
    status.metrics.cpuUsage = std::nan("");
    const Envelope envelope{1, kID, kAt, status};
    EXPECT_THROW(envelope.encoded(), cjson::EncodingError);
    EXPECT_THROW(FrameBudget::framedSize(status), cjson::EncodingError);
}
