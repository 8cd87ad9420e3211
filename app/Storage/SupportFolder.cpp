#include "Storage/SupportFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "XdgPaths.h"

namespace tarnwick::SupportFolder {

namespace {

bool isFolder(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::filesystem::path dataHome() {
    return xdg::dataHome();
}

std::filesystem::path path() {
    return dataHome() / std::string(kBundleIdentifier);
}

std::filesystem::path legacyPath() {
    return dataHome() / "Tarnwick";
}

bool createFolder(const std::filesystem::path& folder) {
    if (folder.empty()) return false;
    if (isFolder(folder)) return true;
    // Parents first, each created 0700 the same way (the usual rule for a
    // missing user data folder).
    const auto parent = folder.parent_path();
    if (!parent.empty() && parent != folder && !isFolder(parent)) createFolder(parent);
    if (::mkdir(folder.c_str(), 0700) == 0) {
        // mkdir applies the umask, which may leave less than 0700 (or, with an
        // odd umask, nothing usable); set the exact mode on what we made.
        ::chmod(folder.c_str(), 0700);
        return true;
    }
    return errno == EEXIST && isFolder(folder);
}

bool ensureExists() {
    return createFolder(path());
}

namespace {

bool liesInside(const std::filesystem::path& file, const std::filesystem::path& folder) {
    std::error_code ec;
    const auto root = std::filesystem::canonical(folder, ec);
    if (ec) return false;
    auto f = file.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++f)
        if (f == file.end() || *f != *r) return false;
    return f != file.end();
}

}  // namespace

bool ownsFile(const std::filesystem::path& file) {
    std::error_code ec;
    if (file.empty() || !std::filesystem::is_regular_file(std::filesystem::symlink_status(file, ec))) return false;
    // The real path: a linked folder on the way must not lead outside.
    const auto real = std::filesystem::canonical(file, ec);
    if (ec) return false;
    return liesInside(real, path()) || liesInside(real, legacyPath());
}

bool removeOwnedFile(const std::filesystem::path& file) {
    if (!ownsFile(file)) return false;
    std::error_code ec;
    return std::filesystem::remove(file, ec) && !ec;
}

}  // namespace tarnwick::SupportFolder
