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

namespace tarnwick {

namespace {

void appendHexEscape(std::string& out, const char* prefix, unsigned value, int digits) {
    char buf[16];
    const int n = std::snprintf(buf, sizeof buf, "%s%0*X", prefix, digits, value);
    if (n > 0) out.append(buf, std::min(static_cast<std::size_t>(n), sizeof buf - 1));
}

// Length of the valid UTF-8 sequence at s[i] (with its code point), or 0 when
// the bytes there are not UTF-8 (overlong forms and surrogates included).
std::size_t utf8Sequence(std::string_view s, std::size_t i, char32_t& cp) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    std::size_t len = 0;
    char32_t min = 0;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// Control characters would let a message end its line early and forge the
// next one (or hide text in a terminal), so they are written as escapes.
void appendEscaped(std::string& out, std::string_view message) {
    std::size_t i = 0;
    while (i < message.size()) {
        char32_t cp = 0;
        const std::size_t len = utf8Sequence(message, i, cp);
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
int openForAppend(const std::filesystem::path& file) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::fchmod(fd, 0600);
            return fd;
        }
        if (errno != EEXIST) return -1;
        fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT) return fd;
        // Another writer rotated the file away between the two opens.
    }
    return -1;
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
    const int fd = openForAppend(file);
    if (fd < 0) return;
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the rest of the line is lost, silently
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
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
