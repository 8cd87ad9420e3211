#pragma once
// A fresh folder under /tmp for one test, removed with everything in it (its
// permissions given back first) when the object goes. The name is short, so
// Unix socket paths inside stay well under their length limit.

#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwick::test {

class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The path of `name` inside, as text.
    std::string operator/(std::string_view name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Removes `folder` and everything in it, after giving the owner back every
// permission a test may have taken away. Never throws.
void removeTree(const std::filesystem::path& folder);

}  // namespace tarnwick::test
