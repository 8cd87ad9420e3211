#include "AgentFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarnwick {

namespace {

// Agent files nest shallowly; the cap only keeps a hostile line from
// exhausting the stack.
constexpr int kMaxDepth = 512;

}  // namespace

AgentFileHandle AgentFileHandle::openRegular(const std::string& path, std::uint64_t* size) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    AgentFileHandle h(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!h) return {};
    struct stat st {};
    if (::fstat(h.get(), &st) != 0) return {};
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return {};
    }
    if (size) *size = static_cast<std::uint64_t>(st.st_size);
    return h;
}

std::optional<std::size_t> AgentFileHandle::readInto(std::uint64_t offset, char* out, std::size_t count) const {
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n = ::pread(fd_.get(), out + got, count - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

std::optional<std::string> AgentFileHandle::readAt(std::uint64_t offset, std::size_t count) const {
    // Sized by what the file holds, not by the cap: a generous cap must cost
    // nothing for a small file (no zero-filled buffer of the cap's size).
    struct stat st {};
    std::uint64_t there = 0;
    if (::fstat(fd_.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > offset)
        there = static_cast<std::uint64_t>(st.st_size) - offset;
    // One byte more than the size tells a file that grew since.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count, there + 1));
    std::string out;
    std::size_t got = 0;
    for (;;) {
        out.resize(got + want);
        const auto n = readInto(offset + got, out.data() + got, want);
        if (!n) return std::nullopt;
        got += *n;
        // Short of what was asked: the end of the file.
        if (*n < want || got >= count) break;
        // Still growing under us: go on, in steps that double, up to the cap.
        want = std::min(count - got, std::max<std::size_t>(got, 64 << 10));
    }
    out.resize(got);
    return out;
}

AgentFileRead readAgentFile(const std::string& path, std::size_t maxBytes) {
    AgentFileRead r;
    std::uint64_t size = 0;
    const auto h = AgentFileHandle::openRegular(path, &size);
    if (!h) {
        r.error = errno;
        r.status = errno == ENOENT   ? AgentFileRead::Status::missing
                   : errno == EINVAL ? AgentFileRead::Status::notRegular
                                     : AgentFileRead::Status::error;
        return r;
    }
    if (size > maxBytes) {
        r.status = AgentFileRead::Status::tooLarge;
        return r;
    }
    // One byte more than allowed tells a file that grew past the cap since
    // fstat; readAt reads no more than the file holds.
    auto data = h.readAt(0, maxBytes + 1);
    if (!data) {
        r.error = errno;
        return r;
    }
    if (data->size() > maxBytes) {
        r.status = AgentFileRead::Status::tooLarge;
        return r;
    }
    r.status = AgentFileRead::Status::ok;
    r.data = std::move(*data);
    return r;
}

std::optional<Date> modificationDate(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return Date{} + std::chrono::duration_cast<Date::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                               std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

namespace FileTail {

std::optional<std::string> read(const std::string& path, std::uint64_t maxBytes) {
    std::uint64_t size = 0;
    const auto h = AgentFileHandle::openRegular(path, &size);
    if (!h) return std::nullopt;
    const std::uint64_t start = size > maxBytes ? size - maxBytes : 0;
    // Only the bytes there were at open: a file growing while we read cannot
    // make us read without bound.
    return h.readAt(start, static_cast<std::size_t>(size - start));
}

std::optional<std::string> firstLine(const std::string& path, std::uint64_t maxBytes) {
    const auto h = AgentFileHandle::openRegular(path);
    if (!h) return std::nullopt;
    auto bytes = h.readAt(0, static_cast<std::size_t>(maxBytes));
    if (!bytes) return std::nullopt;
    if (const auto lf = bytes->find('\n'); lf != std::string::npos) bytes->resize(lf);
    return bytes;
}

}  // namespace FileTail

std::optional<cjson::Json> parseAgentObject(std::string_view bytes) {
    try {
        auto j = cjson::read(bytes, kMaxDepth);
        if (j.is_object()) return j;
    } catch (const cjson::DecodingError&) {
    }
    return std::nullopt;
}

std::vector<cjson::Json> jsonLines(std::string_view bytes) {
    std::vector<cjson::Json> out;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        auto lf = bytes.find('\n', pos);
        if (lf == std::string_view::npos) lf = bytes.size();
        if (lf > pos)
            if (auto j = parseAgentObject(bytes.substr(pos, lf - pos))) out.push_back(std::move(*j));
        pos = lf + 1;
    }
    return out;
}

std::optional<Date> parseAgentDate(std::string_view text) {
    return iso8601::parse(text);
}

}  // namespace tarnwick
