#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "TempFolder.h"
#include "linux/GSettingsReducedMotion.h"

namespace tarnwick {
namespace {

// A stand-in for gsettings that prints the file "animations" of its folder,
// or fails as gsettings does for an unknown schema when there is none.
struct FakeGSettings {
    FakeGSettings() {
        program = tmp.path() / "gsettings";
        std::ofstream(program) << "#!/bin/sh\n"
                                  "[ \"$1 $2 $3\" = 'get org.gnome.desktop.interface enable-animations' ] || exit 2\n"
                                  "f=\"$(dirname \"$0\")/animations\"\n"
                                  "[ -f \"$f\" ] || { echo 'No such schema' >&2; exit 1; }\n"
                                  "cat \"$f\"\n";
        ::chmod(program.c_str(), 0755);
    }
    void set(const std::string& printed) { std::ofstream(tmp.path() / "animations") << printed << "\n"; }
    test::TempFolder tmp;
    std::filesystem::path program;
};

TEST(GSettingsReducedMotion, FollowsTheDesktopsAnimationsKey) {
    FakeGSettings gsettings;
    GSettingsReducedMotion motion(QString::fromStdString(gsettings.program.string()));
    // No key: full motion.
    EXPECT_FALSE(motion.reducesMotion());
    motion.waitForReading();
    EXPECT_FALSE(motion.reducesMotion());
    motion.waitForReading();

    gsettings.set("false");
    motion.reducesMotion();  // answers the last reading, starts a new one
    motion.waitForReading();
    EXPECT_TRUE(motion.reducesMotion());
    motion.waitForReading();

    // Something that is not a boolean keeps the last answer.
    gsettings.set("'maybe'");
    motion.reducesMotion();
    motion.waitForReading();
    EXPECT_TRUE(motion.reducesMotion());
    motion.waitForReading();

    gsettings.set("true");
    motion.reducesMotion();
    motion.waitForReading();
    EXPECT_FALSE(motion.reducesMotion());
}

TEST(GSettingsReducedMotion, MissingProgramMeansFullMotion) {
    GSettingsReducedMotion motion("/nonexistent/gsettings");
    EXPECT_FALSE(motion.reducesMotion());
    motion.waitForReading();
    EXPECT_FALSE(motion.reducesMotion());
    EXPECT_EQ(GSettingsReducedMotion::parseBoolean(" true\n"), true);
    EXPECT_EQ(GSettingsReducedMotion::parseBoolean("false"), false);
    EXPECT_EQ(GSettingsReducedMotion::parseBoolean("True"), std::nullopt);
    EXPECT_EQ(GSettingsReducedMotion::parseBoolean(""), std::nullopt);
}

}  // namespace
}  // namespace tarnwick
