#pragma once
// Bounded reads of the agents' own files, and JSON Lines.
//
// The agents write these files while we read them, and they are outside
// input: every read here opens without blocking, accepts only a regular file
// (a FIFO, a device or a symbolic-link loop is refused), reads with plain
// read() calls up to a bound (never mmap: a file truncated under us must not
// fault), and closes what it opened. Nothing throws or logs; stateless and
// safe to call from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Companion/CompanionJson.h"
#include "Iso8601.h"
#include "UniqueFd.h"

namespace tarnwick {

// A file descriptor that closes itself.
class AgentFileHandle {
public:
    AgentFileHandle() = default;
    explicit AgentFileHandle(int fd) : fd_(fd) {}

    int get() const { return fd_.get(); }
    explicit operator bool() const { return fd_.valid(); }

    // Opens a regular file for reading; `size` receives its size. An empty
    // handle when it cannot be opened or is anything but a regular file
    // (errno tells why; ENOENT for a missing file).
    static AgentFileHandle openRegular(const std::string& path, std::uint64_t* size = nullptr);

    // Reads up to `count` bytes at `offset`; fewer at end of file. Absent on
    // a read error.
    std::optional<std::string> readAt(std::uint64_t offset, std::size_t count) const;
    // The same into the caller's buffer: the number of bytes read, absent on error.
    std::optional<std::size_t> readInto(std::uint64_t offset, char* out, std::size_t count) const;

private:
    UniqueFd fd_;
};

struct AgentFileRead {
    enum class Status { ok, missing, notRegular, tooLarge, error };
    Status status = Status::error;
    std::string data;
    int error = 0;
};

// The whole of a regular file of at most `maxBytes`.
AgentFileRead readAgentFile(const std::string& path, std::size_t maxBytes);

// The file's content modification date (symbolic links followed).
std::optional<Date> modificationDate(const std::string& path);

namespace FileTail {
// The last `maxBytes` bytes (the whole file when smaller); absent when the
// file cannot be opened or read.
std::optional<std::string> read(const std::string& path, std::uint64_t maxBytes);
// The bytes before the first line feed among the first `maxBytes` bytes, or
// all of them when they hold no line feed; absent when unreadable.
std::optional<std::string> firstLine(const std::string& path, std::uint64_t maxBytes);
}  // namespace FileTail

// Splits at line feeds and keeps, in order, the pieces that parse as JSON
// objects; everything else is dropped.
std::vector<cjson::Json> jsonLines(std::string_view bytes);

// One JSON object of an agent's file, or absent.
std::optional<cjson::Json> parseAgentObject(std::string_view bytes);

// ISO 8601 internet date-time with a zone designator, with or without a
// fraction of a second (any length).
std::optional<Date> parseAgentDate(std::string_view text);

// Fields of an object the agents wrote, each none where it is missing or of another kind.
namespace agent_json {
inline const cjson::Json* member(const cjson::Json& obj, const char* key) {
    const auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}
inline std::optional<std::string> text(const cjson::Json& obj, const char* key) {
    const cjson::Json* v = member(obj, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}
inline std::optional<Date> date(const cjson::Json& obj, const char* key) {
    const auto t = text(obj, key);
    if (!t) return std::nullopt;
    return parseAgentDate(*t);
}
}  // namespace agent_json

}  // namespace tarnwick
