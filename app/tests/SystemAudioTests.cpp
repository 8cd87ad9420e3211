#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <fstream>

#include "Controls/SystemAudio.h"
#include "Logging/AppLog.h"
#include "PulseServer.h"
#include "TempDataHome.h"
#include "linux/PulseSoundOutputs.h"
#include "memory/MemorySoundOutputs.h"

namespace tarnwick::test {
namespace {

using Device = AudioStatus::Device;

class SystemAudioTest : public TempDataHome {
protected:
    static std::vector<std::string> logLines() {
        std::vector<std::string> out;
        std::ifstream in(AppLog::fileURL());
        for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find("] ") + 2));
        return out;
    }
};

TEST_F(SystemAudioTest, WithoutOutputsThereIsNothingToSetOrShow) {
    MemorySoundOutputs sound;
    SystemAudio audio(sound);
    int changes = 0;
    audio.onChange = [&] { ++changes; };
    audio.start();
    audio.start();
    EXPECT_EQ(audio.status(), (AudioStatus{std::nullopt, false, std::nullopt, {}}));
    EXPECT_FALSE(audio.canMute());
    audio.setVolume(0.5);
    audio.setMuted(true);
    EXPECT_EQ(sound.writes, 0);
    EXPECT_EQ(changes, 1);
}

TEST_F(SystemAudioTest, FollowsTheMemoryOutputsRules) {
    MemorySoundOutputs sound;
    sound.list = {{"a", ""}, {"", "No id"}, {"b", "Speakers"}};
    sound.defaultId = "a";
    sound.levelsById["a"] = {0.4, true, true};
    sound.levelsById["b"] = {std::nullopt, false, false};  // no volume control, no mute
    SystemAudio audio(sound);
    audio.start();
    // An output without a name is "Output"; one without an id is not listed.
    EXPECT_EQ(audio.devices(), (std::vector<Device>{{"a", "Output"}, {"b", "Speakers"}}));
    EXPECT_EQ(audio.currentDeviceID(), "a");
    EXPECT_TRUE(audio.muted());

    audio.setVolume(-0.2);  // clamped to 0; stays muted
    EXPECT_EQ(sound.levelsById["a"].volume, 0.0);
    EXPECT_TRUE(audio.muted());
    audio.setVolume(1.5);  // clamped to 1; raising above zero unmutes
    EXPECT_EQ(sound.levelsById["a"].volume, 1.0);
    EXPECT_FALSE(audio.muted());

    audio.setOutputDevice("nowhere");
    EXPECT_EQ(logLines().back(), "audio: unknown output device");
    EXPECT_EQ(sound.defaultId, "a");

    audio.setOutputDevice("b");
    EXPECT_EQ(audio.currentDeviceID(), "b");
    EXPECT_EQ(audio.volume(), std::nullopt);
    const int writes = sound.writes;
    audio.setVolume(0.3);
    audio.setMuted(true);
    EXPECT_EQ(sound.writes, writes);

    sound.defaultId = "a";
    audio.setOutputDevice("a");
    sound.failWith = 7;
    audio.setVolume(0.5);
    audio.setMuted(true);
    audio.setOutputDevice("b");
    auto lines = logLines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{"audio: set volume failed 7", "audio: set mute failed 7",
                                        "audio: set output device failed 7"}));
}

class PulseAudioTest : public SystemAudioTest {
protected:
    void SetUp() override {
        SystemAudioTest::SetUp();
        ASSERT_TRUE(server.start()) << "pulseaudio did not start";
    }
    PulseServer server;
};

TEST_F(PulseAudioTest, SwitchesOutputsAndSetsLevelsOnTheRealServer) {
    PulseSoundOutputs sound(server.address());
    ASSERT_TRUE(sound.isConnected());
    SystemAudio audio(sound);
    audio.start();
    EXPECT_EQ(audio.devices(), (std::vector<Device>{{"one", "One"}, {"two", "Two"}}));
    EXPECT_EQ(audio.currentDeviceID(), "one");
    EXPECT_EQ(audio.volume(), 1.0);
    EXPECT_TRUE(audio.canMute());

    audio.setOutputDevice("two");
    EXPECT_EQ(server.pactl({"get-default-sink"}).stdoutText, "two");
    EXPECT_EQ(audio.currentDeviceID(), "two");

    audio.setVolume(0.5);
    EXPECT_NE(server.pactl({"get-sink-volume", "two"}).stdoutText.find("/  50% /"), std::string::npos);
    EXPECT_NE(server.pactl({"get-sink-volume", "one"}).stdoutText.find("/ 100% /"), std::string::npos);
    EXPECT_EQ(audio.volume(), 0.5);

    audio.setMuted(true);
    EXPECT_EQ(server.pactl({"get-sink-mute", "two"}).stdoutText, "Mute: yes");
    audio.setVolume(0.25);  // unmutes
    EXPECT_EQ(server.pactl({"get-sink-mute", "two"}).stdoutText, "Mute: no");
    EXPECT_FALSE(audio.muted());
}

TEST_F(PulseAudioTest, FollowsChangesMadeElsewhere) {
    PulseSoundOutputs sound(server.address());
    SystemAudio audio(sound);
    audio.start();
    int changes = 0;
    audio.onChange = [&] { ++changes; };

    server.pactl({"set-sink-volume", "one", "30%"});
    EXPECT_TRUE(QTest::qWaitFor([&] { return audio.volume() && std::abs(*audio.volume() - 0.3) < 0.01; }, 5000));
    server.pactl({"set-sink-mute", "one", "1"});
    EXPECT_TRUE(QTest::qWaitFor([&] { return audio.muted(); }, 5000));
    server.pactl({"set-default-sink", "two"});
    EXPECT_TRUE(QTest::qWaitFor([&] { return audio.currentDeviceID() == "two"; }, 5000));
    EXPECT_FALSE(audio.muted());
    server.pactl({"load-module", "module-null-sink", "sink_name=three"});
    EXPECT_TRUE(QTest::qWaitFor([&] { return audio.devices().size() == 3; }, 5000));
    EXPECT_GT(changes, 0);

    // The server goes away: no outputs, nothing to set, nothing logged as done.
    server.stop();
    EXPECT_TRUE(QTest::qWaitFor([&] { return audio.devices().empty(); }, 5000));
    EXPECT_EQ(audio.currentDeviceID(), std::nullopt);
    EXPECT_EQ(audio.volume(), std::nullopt);
    EXPECT_FALSE(sound.isConnected());
}

TEST(PulseSoundOutputs, NoServerMeansNoOutputs) {
    PulseSoundOutputs sound("unix:/nonexistent/tarnwick/native");
    EXPECT_FALSE(sound.isConnected());
    EXPECT_TRUE(sound.outputs().empty());
    EXPECT_EQ(sound.defaultOutput(), std::nullopt);
    EXPECT_EQ(sound.levels("one"), std::nullopt);
    EXPECT_NE(sound.setVolume("one", 0.5), 0);
}

}  // namespace
}  // namespace tarnwick::test
