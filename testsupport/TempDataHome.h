#pragma once
// Points the support folder at a fresh temporary folder for one test: sets
// XDG_DATA_HOME (and HOME) and restores them, and the umask, afterwards.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "TempFolder.h"

namespace tarnwick::test {

class TempDataHome : public ::testing::Test {
protected:
    void SetUp() override {
        folder_.emplace();
        root_ = folder_->path();
        saveEnv("HOME", home_);
        saveEnv("XDG_DATA_HOME", xdg_);
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        umask_ = ::umask(022);
    }

    void TearDown() override {
        ::umask(umask_);
        restoreEnv("HOME", home_);
        restoreEnv("XDG_DATA_HOME", xdg_);
        folder_.reset();  // tests may leave folders without permissions: removeTree copes
    }

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path dataHome() const { return root_ / "data"; }

    static mode_t modeOf(const std::filesystem::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }

    static std::string contents(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    static void put(const std::filesystem::path& p, const std::string& data) {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << data;
    }

private:
    static void saveEnv(const char* name, std::optional<std::string>& slot) {
        if (const char* v = ::getenv(name)) slot = v;
    }
    static void restoreEnv(const char* name, const std::optional<std::string>& slot) {
        if (slot) {
            ::setenv(name, slot->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }

    std::optional<TempFolder> folder_;
    std::filesystem::path root_;
    std::optional<std::string> home_, xdg_;
    mode_t umask_ = 022;
};

}  // namespace tarnwick::test
