#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "ChildProcesses.h"
#include "AtomicFile.h"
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

// Counts what happens to one file name in a folder, as the kernel sees it:
// every open of it and every file renamed onto it.
class FolderWatch {
public:
    FolderWatch(const std::filesystem::path& folder, std::string name) : name_(std::move(name)) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0) ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_MOVED_TO);
    }
    ~FolderWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    bool ok() const { return fd_ >= 0; }
    // Takes in what has happened so far; waits up to `limitMs` for at least
    // `renames` renames in all.
    void drain(int limitMs = 0, int renames = 0) {
        for (;;) {
            alignas(inotify_event) char buf[8192];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n > 0) {
                for (ssize_t at = 0; at < n;) {
                    const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                    if (e->len > 0 && name_ == e->name) {
                        if ((e->mask & IN_OPEN) != 0) ++opens;
                        if ((e->mask & IN_MOVED_TO) != 0) ++renamed;
                    }
                    at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                }
                continue;
            }
            if (renamed >= renames || limitMs <= 0) return;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, limitMs) <= 0) return;
        }
    }

    int opens = 0;
    int renamed = 0;

private:
    int fd_ = -1;
    std::string name_;
};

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

TEST(FileDefaults, AnotherStoreOnTheSameFileSeesWhatWasFlushed) {
    TempFolder tmp;
    auto file = tmp.path() / "defaults.json";
    FileDefaults a(file), b(file);
    EXPECT_FALSE(b.contains("lockTitle"));
    a.setString("lockTitle", "one");
    a.flush();
    EXPECT_EQ(b.string("lockTitle"), "one");
    b.setString("lockTitle", "two");
    b.flush();
    EXPECT_EQ(a.string("lockTitle"), "two");
    a.remove("lockTitle");
    a.flush();
    EXPECT_FALSE(b.contains("lockTitle"));
}

TEST(FileDefaults, ManyReadsReadTheFileOnce) {
    TempFolder tmp;
    auto file = tmp.path() / "defaults.json";
    {
        FileDefaults seed(file);
        seed.setNumber("blurLevel", 0.3);
    }
    FolderWatch watch(tmp.path(), "defaults.json");
    ASSERT_TRUE(watch.ok());
    FileDefaults d(file);
    for (int i = 0; i < 500; ++i) {
        EXPECT_EQ(d.number("blurLevel"), 0.3);
        EXPECT_FALSE(d.contains("lockTitle"));
    }
    watch.drain();
    EXPECT_EQ(watch.opens, 1);
    EXPECT_EQ(watch.renamed, 0);
}

TEST(FileDefaults, ABurstOfChangesIsWrittenOnceAndInFull) {
    TempFolder tmp;
    auto file = tmp.path() / "defaults.json";
    FolderWatch watch(tmp.path(), "defaults.json");
    ASSERT_TRUE(watch.ok());
    // A long delay: the burst must not depend on how fast this machine is.
    FileDefaults d(file, std::chrono::seconds(30));
    for (int i = 0; i <= 200; ++i) d.setNumber("blurLevel", i / 200.0);
    d.setString("lockTitle", "Desk");
    d.remove("lockTitle");
    d.setBool("useTouchID", false);
    EXPECT_FALSE(std::filesystem::exists(file)) << "nothing is written while changes keep coming";
    d.flush();
    watch.drain();
    EXPECT_EQ(watch.renamed, 1);
    EXPECT_EQ(nlohmann::json::parse(slurp(file)), (nlohmann::json{{"blurLevel", 1.0}, {"useTouchID", false}}));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Writing a value the file already holds writes nothing.
    d.setNumber("blurLevel", 1.0);
    d.flush();
    watch.drain();
    EXPECT_EQ(watch.renamed, 1);
}

TEST(FileDefaults, AChangeReachesTheDiskWithoutAFlush) {
    TempFolder tmp;
    auto file = tmp.path() / "defaults.json";
    FolderWatch watch(tmp.path(), "defaults.json");
    ASSERT_TRUE(watch.ok());
    FileDefaults d(file);
    d.setBool("capturePhotoOnFailure", true);
    watch.drain(10000, 1);
    ASSERT_EQ(watch.renamed, 1);
    EXPECT_EQ(nlohmann::json::parse(slurp(file)), (nlohmann::json{{"capturePhotoOnFailure", true}}));
}

TEST(FileDefaults, AnUnsavedChangeSurvivesAnotherWritersFile) {
    TempFolder tmp;
    auto file = tmp.path() / "defaults.json";
    FileDefaults d(file, std::chrono::seconds(30));
    d.setString("lockTitle", "mine");
    EXPECT_EQ(d.string("lockTitle"), "mine");
    writeFileAtomically(file, R"({"blurLevel": 0.25, "lockTitle": "theirs"})", 0600);
    EXPECT_EQ(d.number("blurLevel"), 0.25) << "the other writer's key is read";
    EXPECT_EQ(d.string("lockTitle"), "mine") << "the change not yet on disk still holds";
    d.flush();
    EXPECT_EQ(nlohmann::json::parse(slurp(file)), (nlohmann::json{{"blurLevel", 0.25}, {"lockTitle", "mine"}}));
}

TEST(FileDefaults, ADamagedFileIsKeptAsideNotLost) {
    TempFolder tmp;
    auto file = tmp.path() / "defaults.json";
    std::ofstream(file) << "{not json";
    FileDefaults d(file);
    EXPECT_FALSE(d.contains("anything"));
    d.setBool("x", true);
    EXPECT_EQ(d.boolValue("x"), true);
    d.flush();
    EXPECT_EQ(nlohmann::json::parse(slurp(file)), (nlohmann::json{{"x", true}}));
    auto aside = file;
    aside += ".corrupt";
    EXPECT_EQ(slurp(aside), "{not json");
}

TEST(FileDefaults, RemoveAllDeletesTheFile) {
    TempFolder tmp;
    auto file = tmp.path() / "defaults.json";
    FileDefaults d(file);
    d.setBool("x", true);
    d.flush();
    d.removeAll();
    EXPECT_FALSE(d.contains("x"));
    d.flush();
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(d.contains("x"));
}

}  // namespace
}  // namespace tarnwick
