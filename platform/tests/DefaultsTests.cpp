#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "ChildProcesses.h"
#include "TempFolder.h"
#include "linux/FileDefaults.h"
#include "memory/MemoryDefaults.h"

namespace tarnwick {
namespace {

using test::TempFolder;

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(FileDefaults, TypedValuesSurviveANewStoreOnTheSameFile) {
    TempFolder tmp;
    auto file = tmp.path() / "cfg" / "defaults.json";
    {
        FileDefaults d(file);
        d.setBool("b", true);
        d.setInteger("i", -12);
        d.setNumber("n", 0.56);
        d.setString("s", "Tarnwick");
        d.setData("d", ByteVector{0, 1, 255});
        d.setDictionary("m", nlohmann::json{{"k", 3.5}});
    }
    FileDefaults d(file);
    EXPECT_EQ(d.boolValue("b"), true);
    EXPECT_EQ(d.integer("i"), -12);
    EXPECT_EQ(d.number("n"), 0.56);
    EXPECT_EQ(d.string("s"), "Tarnwick");
    EXPECT_EQ(d.data("d"), (ByteVector{0, 1, 255}));
    EXPECT_EQ(d.dictionary("m"), (nlohmann::json{{"k", 3.5}}));

    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(FileDefaults, ValuesOfAnotherKindReadAsAbsent) {
    MemoryDefaults d;
    d.setString("s", "12");
    d.setData("d", ByteVector{1});
    d.setNumber("f", 2.9);
    EXPECT_FALSE(d.integer("s"));
    EXPECT_FALSE(d.boolValue("s"));
    EXPECT_FALSE(d.string("d"));
    EXPECT_FALSE(d.dictionary("d")) << "a data value is not a dictionary";
    EXPECT_EQ(d.integer("f"), 2) << "numbers are truncated, not refused";
    EXPECT_FALSE(d.integer("missing"));
}

TEST(FileDefaults, ReadsAreNeverCached) {
    TempFolder tmp;
    auto file = tmp.path() / "defaults.json";
    FileDefaults a(file), b(file);
    a.setString("lockTitle", "one");
    EXPECT_EQ(b.string("lockTitle"), "one");
    b.setString("lockTitle", "two");
    EXPECT_EQ(a.string("lockTitle"), "two");
    a.remove("lockTitle");
    EXPECT_FALSE(b.contains("lockTitle"));
}

TEST(FileDefaults, ADamagedFileIsKeptAsideNotLost) {
    TempFolder tmp;
    auto file = tmp.path() / "defaults.json";
    std::ofstream(file) << "{not json";
    FileDefaults d(file);
    EXPECT_FALSE(d.contains("anything"));
    d.setBool("x", true);
    EXPECT_EQ(d.boolValue("x"), true);
    auto aside = file;
    aside += ".corrupt";
    EXPECT_EQ(slurp(aside), "{not json");
}

TEST(FileDefaults, RemoveAllDeletesTheFile) {
    TempFolder tmp;
    auto file = tmp.path() / "defaults.json";
    FileDefaults d(file);
    d.setBool("x", true);
    d.removeAll();
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(d.contains("x"));
}

}  // namespace
}  // namespace tarnwick
