#include "Camera/FailedAttemptStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "AtomicFile.h"
#include "Storage/SupportFolder.h"

namespace tarnwick::FailedAttemptStore {
namespace {

std::system_error fileError(int error, const std::string& what) {
    return std::system_error(error, std::generic_category(), what);
}

std::filesystem::path folderPath() {
    return SupportFolder::path() / "failed-attempts";
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// The folder itself, never through a link: what it holds is all we may delete.
Fd openFolder(const std::filesystem::path& folder) {
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) throw fileError(errno, "cannot open the photo folder " + folder.string());
    return fd;
}

bool isPhotoName(std::string_view name) {
    if (name.empty() || name.front() == '.') return false;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || name.size() - dot != 4) return false;
    std::string ext(name.substr(dot + 1));
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == "jpg";
}

struct Entry {
    std::string name;
    std::optional<std::pair<std::int64_t, std::uint32_t>> created;  // seconds, nanoseconds
};

// Photos, newest first.
std::vector<Entry> listPhotos(int folderFd, const std::filesystem::path& folder) {
    // Close-on-exec from the start: a tool started meanwhile on another thread
    // must not inherit a handle on the photo folder.
    const int listFd = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    if (listFd < 0) throw fileError(errno, "cannot list the photo folder " + folder.string());
    DIR* dir = ::fdopendir(listFd);
    if (dir == nullptr) {
        const int error = errno;
        ::close(listFd);
        throw fileError(error, "cannot list the photo folder " + folder.string());
    }
    std::vector<Entry> entries;
    errno = 0;
    while (const dirent* d = ::readdir(dir)) {
        const std::string_view name(d->d_name);
        if (!isPhotoName(name)) continue;
        struct statx sx {};
        if (::statx(folderFd, d->d_name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_BTIME | STATX_MTIME, &sx) != 0)
            continue;  // cannot tell it is a regular file
        if (!(sx.stx_mask & STATX_TYPE) || !S_ISREG(sx.stx_mode)) continue;
        Entry entry{std::string(name), std::nullopt};
        if (sx.stx_mask & STATX_BTIME)
            entry.created = {{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec}};
        else if (sx.stx_mask & STATX_MTIME)
            entry.created = {{sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec}};
        entries.push_back(std::move(entry));
        errno = 0;
    }
    const int error = errno;
    ::closedir(dir);
    if (error != 0) throw fileError(error, "cannot list the photo folder " + folder.string());
    // File times tick coarsely (a few milliseconds), so photos saved close
    // together can share one; the folder's own order is arbitrary. Equal
    // times therefore go by name, later first: a photo's name is its save time.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name > b.name; });
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (!a.created || !b.created) return a.created.has_value() && !b.created.has_value();
        return *a.created > *b.created;
    });
    return entries;
}

}  // namespace

std::filesystem::path directory() {
    const auto folder = folderPath();
    if (!SupportFolder::createFolder(folder))
        throw fileError(errno, "cannot create the photo folder " + folder.string());
    openFolder(folder);
    return folder;
}

std::vector<std::filesystem::path> recentPhotos(std::size_t limit) {
    std::vector<std::filesystem::path> out;
    try {
        const auto folder = directory();
        const Fd fd = openFolder(folder);
        for (const auto& entry : listPhotos(fd.get(), folder)) {
            if (out.size() >= limit) break;
            out.push_back(folder / entry.name);
        }
    } catch (const std::system_error&) {
        return {};
    }
    return out;
}

std::string fileName(Date savedAt) {
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(savedAt.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    const int millis = static_cast<int>(ms - static_cast<std::int64_t>(seconds) * 1000);
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d-%02d-%02d.%03dZ.jpg", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
    return text;
}

std::filesystem::path save(const std::vector<std::uint8_t>& jpeg, Date savedAt) {
    const auto path = directory() / fileName(savedAt);
    writeFileAtomically(path, std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()), 0600);
    return path;
}

void prune(std::size_t maxPhotos) {
    const auto folder = directory();
    const Fd fd = openFolder(folder);
    const auto entries = listPhotos(fd.get(), folder);
    for (std::size_t i = maxPhotos; i < entries.size(); ++i) {
        // Relative to the folder we listed, and never a folder: unlinkat
        // without AT_REMOVEDIR refuses one.
        ::unlinkat(fd.get(), entries[i].name.c_str(), 0);
    }
}

}  // namespace tarnwick::FailedAttemptStore
