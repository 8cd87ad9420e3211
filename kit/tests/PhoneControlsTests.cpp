// The launcher gate, the audio status's current device, and icons that must
// fit the frame of the transport they travel on.
#include <gtest/gtest.h>

#include "Companion/FrameBudget.h"
#include "PhoneControls.h"

using namespace tarnwick;
using R = ActionResult::Refusal;

TEST(RemoteControlGate, LockThenAvailabilityThenList) {
    const Action open{Action::OpenApp{"org.example.Editor"}};
    const Action run{Action::RunShortcut{"Backup"}};
    const std::vector<std::string> apps{"org.example.Editor"}, shortcuts{"Backup"}, none;
    struct Case {
        const Action& action;
        bool locked;
        const std::vector<std::string>& apps;
        const std::vector<std::string>& shortcuts;
        bool available;
        std::optional<R> expected;
    };
    const Case cases[] = {
        {open, true, apps, shortcuts, true, R::locked},     {open, false, apps, shortcuts, true, std::nullopt},
        {open, false, none, shortcuts, true, R::notListed}, {run, true, apps, none, false, R::locked},
        {run, false, apps, none, false, R::unsupported},    {run, false, apps, shortcuts, true, std::nullopt},
        {run, false, apps, none, true, R::notListed},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RemoteControlGate::refusal(c.action, c.locked, c.apps, c.shortcuts, c.available), c.expected)
            << cjson::encode(c.action) << " locked " << c.locked;

    EXPECT_EQ(RemoteControlGate::refusal(Action{Action::RunShortcut{"backup"}}, false, apps, shortcuts, true),
              R::notListed);
    // "Café" precomposed against "Cafe" with a combining accent.
    EXPECT_EQ(
        RemoteControlGate::refusal(Action{Action::RunShortcut{"Caf\xC3\xA9"}}, false, apps, {"Cafe\xCC\x81"}, true),
        std::nullopt);
    for (const Action& a : {Action{Action::DimDisplay{true}}, Action{Action::Volume{1}}})
        EXPECT_EQ(RemoteControlGate::refusal(a, true, none, none, false), std::nullopt);
}

TEST(PhoneControls, RecordsReadAndTheCurrentDevice) {
    AudioStatus audio{std::nullopt, false, "b", {{"a", "Speakers"}, {"b", "Headphones"}, {"b", "Second"}}};
    EXPECT_EQ(audio.currentDevice(), (AudioStatus::Device{"b", "Headphones"}));
    audio.currentDeviceID = "zzz";
    EXPECT_FALSE(audio.currentDevice());

    EXPECT_EQ(cjson::decode<AudioStatus>(R"({"devices":[],"muted":false})"), AudioStatus{});
    EXPECT_EQ(cjson::encode(AudioStatus{}), R"({"devices":[],"muted":false})");
    EXPECT_THROW(cjson::decode<LauncherStatus>(R"({"apps":[],"shortcuts":[]})"), cjson::DecodingError);
    EXPECT_THROW(cjson::decode<ActionResult>(R"({"kind":"openApp","subject":"x","succeeded":false,"refusal":"busy"})"),
                 cjson::DecodingError);
    EXPECT_FALSE(
        cjson::decode<ActionResult>(R"({"kind":"openApp","subject":"x","succeeded":true,"refusal":null})").refusal);
    EXPECT_EQ(
        cjson::encode(LauncherStatus{{{"org.example.Editor", "Editor", std::nullopt}}, {{"Backup", "Work"}}, true}),
        R"({"apps":[{"bundleID":"org.example.Editor","name":"Editor"}],"shortcuts":[{"folder":"Work","name":"Backup"}],"shortcutsAvailable":true})");
}

TEST(PhoneControls, IconBudgetFitsTheTransportFrame) {
    const std::string longestBundleID(255, 'x');
    const auto icon = [&](std::int64_t bytes) {
        return Message(AppIcon{longestBundleID, "0123456789ab", ByteVector(static_cast<std::size_t>(bytes), 0xAB)});
    };
    // A full-size icon is base64-encoded twice on its way to the Bluetooth
    // frame and would not fit; the Bluetooth budget does, with room to spare
    // for the longest bundle identifier.
    EXPECT_FALSE(FrameBudget::fits(icon(AppIcon::maxBytes), TransportKind::bluetooth));
    EXPECT_TRUE(FrameBudget::fits(icon(AppIcon::maxBytesFor(TransportKind::bluetooth)), TransportKind::bluetooth));
    EXPECT_TRUE(
        FrameBudget::fits(icon(AppIcon::maxBytesFor(TransportKind::localNetwork)), TransportKind::localNetwork));
    EXPECT_EQ(AppIcon::maxBytesFor(TransportKind::localNetwork), 49'152);

    // The size a session hands to the transport, computed by hand for a small
    // message: envelope text, record overhead, base64 in the link frame, prefix.
    const Message lock = Lock{};
    const std::size_t envelope =
        std::string(
            R"({"id":"00000000-0000-0000-0000-000000000000","message":{"payload":{},"type":"lock"},"sentAt":"1970-01-01T00:00:00Z","version":1})")
            .size();
    EXPECT_EQ(FrameBudget::envelopeSize(lock), envelope);
    EXPECT_EQ(FrameBudget::framedSize(lock), 4 + 20 + 4 * ((envelope + 24 + 2) / 3));
    EXPECT_EQ(FrameBudget::linkFrameSize(0),
              std::string(R"({"record":{"_0":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}})").size());
}
