#include "Logging/AppLog.h"

#include <fcntl.h>
#include <sys/stat.h>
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
    LogRotation::rotateIfNeeded(file, kRotationBytes);
    const UniqueFd fd = openForAppend(file);
    if (!fd) return;
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the rest of the line is lost, silently
        written += static_cast<std::size_t>(n);
    }
}

}  // namespace AppLog

namespace LogRotation {

void rotateIfNeeded(const std::filesystem::path& file, std::uint64_t maxBytes) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return;
    if (static_cast<std::uint64_t>(st.st_size) < maxBytes) return;
    std::filesystem::path previous = file;
    previous += ".1";
    std::error_code ignored;
    std::filesystem::remove(previous, ignored);
    // A second writer that found the file over the threshold too fails here.
    std::filesystem::rename(file, previous, ignored);
}

}  // namespace LogRotation

}  // namespace tarnwick
