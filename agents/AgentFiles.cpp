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
    std::string out;
    out.resize(count);
    const auto got = readInto(offset, out.data(), count);
    if (!got) return std::nullopt;
    out.resize(*got);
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
    // One byte more than allowed tells a file that grew since fstat.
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
