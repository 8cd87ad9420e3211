#include "Logging/AppLog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "Storage/SupportFolder.h"
#include "UniqueFd.h"
#include "Utf8.h"

namespace tarnwick {

namespace {

void appendHexEscape(std::string& out, const char* prefix, unsigned value, int digits) {
    char buf[16];
    const int n = std::snprintf(buf, sizeof buf, "%s%0*X", prefix, digits, value);
    if (n > 0) out.append(buf, std::min(static_cast<std::size_t>(n), sizeof buf - 1));
}

// Control characters would let a message end its line early and forge the
// next one (or hide text in a terminal), so they are written as escapes.
void appendEscaped(std::string& out, std::string_view message) {
    std::size_t i = 0;
    while (i < message.size()) {
        char32_t cp = 0;
        const std::size_t len = utf8::sequenceLength(message, i, &cp);
        if (len == 0) {
            appendHexEscape(out, "\\x", static_cast<unsigned char>(message[i]), 2);
            ++i;
            continue;
        }
        if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp < 0x20 || cp == 0x7F) {
            appendHexEscape(out, "\\x", static_cast<unsigned>(cp), 2);
        } else if (cp >= 0x80 && cp <= 0x9F) {
            appendHexEscape(out, "\\u", static_cast<unsigned>(cp), 4);
        } else {
            out.append(message.substr(i, len));
        }
        i += len;
    }
}

// Opens the log for appending. A file we create gets exactly 0600 whatever the
// umask; an existing file keeps the mode it has.
UniqueFd openForAppend(const std::filesystem::path& file) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (fd) {
            ::fchmod(fd.get(), 0600);
            return fd;
        }
        if (errno != EEXIST) return {};
        fd.reset(::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        if (fd || errno != ENOENT) return fd;
        // Another writer rotated the file away between the two opens.
    }
    return {};
}

// A holder stopped in a debugger must not stall the caller for good: after
// this long the line goes out without the lock (append keeps it whole) and
// the rotation waits for a later line. Not much less: on a loaded machine a
// writer can wait a few hundred milliseconds behind the others.
constexpr auto kLockWait = std::chrono::seconds(1);

bool lockWithin(int fd, std::chrono::steady_clock::duration wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        const timespec pause{0, 1'000'000};
        ::nanosleep(&pause, nullptr);
    }
}

// Whether `fd` is still the file at `file`: a writer that held the lock
// before us may have moved it aside, and then the path names a new file.
bool stillAtPath(int fd, const std::filesystem::path& file, struct stat& st) {
    struct stat atPath {};
    if (::fstat(fd, &st) != 0 || ::stat(file.c_str(), &atPath) != 0) return false;
    return st.st_dev == atPath.st_dev && st.st_ino == atPath.st_ino;
}

// Called holding the lock of the file at `file`: only its holder moves it, so
// the file moved is the one found too large, never a new one another writer
// has just started. Answers whether the file was moved.
bool moveAside(const std::filesystem::path& file) {
    std::filesystem::path previous = file;
    previous += ".1";
    std::error_code failed;
    std::filesystem::remove(previous, failed);
    std::filesystem::rename(file, previous, failed);
    return !failed;
}

void appendAll(int fd, const std::string& bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the rest of the line is lost, silently
        written += static_cast<std::size_t>(n);
    }
}

}  // namespace

namespace AppLog {

std::filesystem::path fileURL() {
    return SupportFolder::path() / "tarnwick.log";
}

std::string line(std::string_view message, Date now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char stamp[64];
    std::string out(stamp, std::strftime(stamp, sizeof stamp, "[%Y-%m-%d %H:%M:%S +0000] ", &utc));
    out.reserve(out.size() + message.size() + 1);
    appendEscaped(out, message);
    out += '\n';
    return out;
}

void write(std::string_view message) {
    SupportFolder::ensureExists();
    const std::string bytes = line(message, std::chrono::system_clock::now());
    const auto file = fileURL();
    // The lock is held across the size check, the move and the append. Each
    // pass that finds the file moved aside (or moves it itself) opens the new
    // one; a full file needs another million bytes, so two passes are the
    // rule and the bound only guards against a file deleted again and again.
    for (int pass = 0; pass < 4; ++pass) {
        const UniqueFd fd = openForAppend(file);
        if (!fd) return;
        if (!lockWithin(fd.get(), kLockWait)) {
            appendAll(fd.get(), bytes);
            return;
        }
        struct stat st {};
        if (!stillAtPath(fd.get(), file, st)) continue;
        // A file that cannot be moved still takes the line.
        if (static_cast<std::uint64_t>(st.st_size) >= kRotationBytes && moveAside(file)) continue;
        appendAll(fd.get(), bytes);
        return;
    }
}

}  // namespace AppLog

namespace LogRotation {

void rotateIfNeeded(const std::filesystem::path& file, std::uint64_t maxBytes) {
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || !lockWithin(fd.get(), kLockWait)) return;
    struct stat st {};
    if (!stillAtPath(fd.get(), file, st)) return;  // already moved aside by another writer
    if (static_cast<std::uint64_t>(st.st_size) >= maxBytes) moveAside(file);
}

}  // namespace LogRotation

}  // namespace tarnwick
