#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>

#include "ChildProcesses.h"
#include "TempFolder.h"
#include "linux/GSettingsDesktopPicture.h"

namespace tarnwick {
namespace {

using test::TempFolder;
namespace fs = std::filesystem;

// A stand-in for the gsettings program: `get SCHEMA KEY` prints the file
// SCHEMA.KEY from its folder, or fails as gsettings does for an unknown key.
class FakeGSettings {
public:
    FakeGSettings() {
        program_ = tmp_.path() / "gsettings";
        std::ofstream(program_) << "#!/bin/sh\n"
                                   "f=\"$(dirname \"$0\")/$2.$3\"\n"
                                   "[ -e \"$f.hang\" ] && exec sleep 30\n"
                                   "[ -f \"$f\" ] || { echo \"No such key\" >&2; exit 1; }\n"
                                   "cat \"$f\"\n";
        ::chmod(program_.c_str(), 0755);
    }
    void set(const std::string& schemaKey, const std::string& printed) {
        std::ofstream(tmp_.path() / schemaKey) << printed << "\n";
    }
    void hang(const std::string& schemaKey) { std::ofstream(tmp_.path() / (schemaKey + ".hang")); }
    QString program() const { return QString::fromStdString(program_.string()); }
    const fs::path& folder() const { return tmp_.path(); }

private:
    TempFolder tmp_;
    fs::path program_;
};

const std::string kScheme = "org.gnome.desktop.interface.color-scheme";
const std::string kLight = "org.gnome.desktop.background.picture-uri";
const std::string kDark = "org.gnome.desktop.background.picture-uri-dark";

TEST(GSettingsDesktopPicture, NamesThePicturesForTheColourSchemeWithoutLookingAtThem) {
    FakeGSettings gsettings;
    const fs::path pictures = gsettings.folder() / "pics";
    fs::create_directories(pictures);
    std::ofstream(pictures / "day.png") << "x";
    std::ofstream(pictures / "night é.jpg") << "x";
    std::ofstream(pictures / "it's.png") << "x";
    ASSERT_EQ(::mkfifo((pictures / "pipe.png").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", pictures / "zero.png");
    fs::create_symlink(pictures / "day.png", pictures / "link.png");
    const std::string base = "file://" + pictures.string();

    struct Case {
        const char* name;
        std::map<std::string, std::string> keys;
        std::vector<fs::path> expected;
    };
    const std::vector<Case> cases = {
        {"light picture", {{kLight, "'" + base + "/day.png'"}}, {pictures / "day.png"}},
        {"percent-encoded name", {{kLight, "'" + base + "/night%20%C3%A9.jpg'"}}, {pictures / "night é.jpg"}},
        {"double-quoted value with a quote inside", {{kLight, "\"" + base + "/it's.png\""}}, {pictures / "it's.png"}},
        {"escaped quote", {{kLight, "'" + base + "/it\\'s.png'"}}, {pictures / "it's.png"}},
        {"link to a picture", {{kLight, "'" + base + "/link.png'"}}, {pictures / "link.png"}},
        {"dark scheme takes the dark picture",
         {{kScheme, "'prefer-dark'"}, {kLight, "'" + base + "/day.png'"}, {kDark, "'" + base + "/night%20%C3%A9.jpg'"}},
         {pictures / "night é.jpg", pictures / "day.png"}},
        {"light scheme ignores the dark picture",
         {{kScheme, "'default'"}, {kLight, "'" + base + "/day.png'"}, {kDark, "'" + base + "/night%20%C3%A9.jpg'"}},
         {pictures / "day.png"}},
        {"dark scheme without a dark key",
         {{kScheme, "'prefer-dark'"}, {kLight, "'" + base + "/day.png'"}},
         {pictures / "day.png"}},
        {"a missing dark picture is named first all the same",
         {{kScheme, "'prefer-dark'"}, {kLight, "'" + base + "/day.png'"}, {kDark, "'" + base + "/gone.png'"}},
         {pictures / "gone.png", pictures / "day.png"}},
        {"no schema", {}, {}},
        {"empty value", {{kLight, "''"}}, {}},
        // Named as they are: the reader refuses what is no picture.
        {"FIFO", {{kLight, "'" + base + "/pipe.png'"}}, {pictures / "pipe.png"}},
        {"link to a device", {{kLight, "'" + base + "/zero.png'"}}, {pictures / "zero.png"}},
        {"web address", {{kLight, "'https://example.org/day.png'"}}, {}},
        {"remote host", {{kLight, "'file://elsewhere" + pictures.string() + "/day.png'"}}, {}},
        {"bare path, not a URI", {{kLight, "'" + pictures.string() + "/day.png'"}}, {}},
        {"not a string", {{kLight, "42"}}, {}},
        {"unterminated string", {{kLight, "'" + base + "/day.png"}}, {}},
    };
    for (const auto& c : cases) {
        for (const auto& key : {kScheme, kLight, kDark}) fs::remove(gsettings.folder() / key);
        for (const auto& [key, value] : c.keys) gsettings.set(key, value);
        GSettingsDesktopPicture picture(gsettings.program());
        EXPECT_EQ(picture.currentPictures(), c.expected) << c.name;
    }
}

TEST(GSettingsDesktopPicture, AStuckOrMissingProgramGivesNoPicture) {
    FakeGSettings gsettings;
    std::ofstream(gsettings.folder() / "day.png") << "x";
    gsettings.set(kLight, "'file://" + (gsettings.folder() / "day.png").string() + "'");
    gsettings.hang(kLight);
    GSettingsDesktopPicture stuck(gsettings.program(), std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(stuck.currentPictures().empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    GSettingsDesktopPicture missing(QString::fromStdString((gsettings.folder() / "no-such-program").string()));
    EXPECT_TRUE(missing.currentPictures().empty());
}

TEST(GSettingsDesktopPicture, ReadsGVariantStringEscapes) {
    using P = GSettingsDesktopPicture;
    EXPECT_EQ(P::parseStringValue("'a\\\\b\\tc'\n"), QStringLiteral("a\\b\tc"));
    EXPECT_EQ(P::parseStringValue("'caf\\u00e9 \\U0001F600'"), QString::fromUtf8("café \xF0\x9F\x98\x80"));
    EXPECT_EQ(P::parseStringValue("'bad \\q escape'"), std::nullopt);
    EXPECT_EQ(P::parseStringValue("'early' end'"), std::nullopt);
    EXPECT_EQ(P::parseStringValue("'\\u12'"), std::nullopt);
}

}  // namespace
}  // namespace tarnwick
