#pragma once
// Readers of what Claude Code keeps on disk and hands to its status-line
// command: its configuration folder, session files, transcripts (their last
// activity and model) and the usage figures cached in ".claude.json".
//
// Stateless; nothing here throws, logs or writes: whatever cannot be read or
// parsed is passed over. Every file is outside input and read through the
// bounded readers of AgentFiles.h.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "AgentFiles.h"
#include "Models.h"

namespace tarnwick::ClaudeLocalData {

using Environment = std::map<std::string, std::string>;

// One file of Claude Code's "sessions" folder.
struct SessionFile {
    std::int32_t pid = 0;   // always 1 or more
    std::string sessionID;  // never empty
    std::string cwd;
    std::optional<Date> startedAt;
    std::optional<std::string> status;
    std::optional<Date> statusUpdatedAt;
    std::optional<std::string> version;
    std::optional<std::string> kind;

    bool operator==(const SessionFile&) const = default;
};

struct TranscriptInfo {
    std::optional<Date> activity;
    std::optional<std::string> model;
};

// Bounds on the files read whole: a session file is a few hundred bytes, the
// global configuration a few megabytes at most.
inline constexpr std::size_t kMaxSessionFileBytes = 1 << 20;
inline constexpr std::size_t kMaxGlobalConfigBytes = 64 << 20;

// $CLAUDE_CONFIG_DIR (a leading "~" expanded), else ~/.claude.
std::filesystem::path configDirectory(const Environment& environment, const std::filesystem::path& home);

// The parseable "*.json" files of <config>/sessions, in listing order.
std::vector<SessionFile> readSessionFiles(const std::filesystem::path& configDirectory);
std::optional<SessionFile> parseSessionFile(std::string_view bytes);

// Seconds since 1970, or milliseconds above 10^10; absent for a non-number.
std::optional<Date> millis(const cjson::Json* value);

// Whether a process of this id runs (signal 0 delivered, or refused for lack
// of permission). Ids of 0 and below name process groups, never one session.
bool processIsAlive(std::int32_t pid);

// <config>/projects/<encoded cwd>/<encoded session id>.jsonl. The encoding
// turns every separator and dot into "-", so the result always lies inside
// <config>/projects whatever the two texts hold.
std::filesystem::path transcriptURL(const std::filesystem::path& configDirectory, std::string_view cwd,
                                    std::string_view sessionID);
TranscriptInfo transcriptInfo(const std::filesystem::path& transcript, std::uint64_t tailBytes);
std::optional<std::string> lastModel(std::string_view transcriptTail);

// The "rate_limits" of Claude Code's status-line input, in the order five-hour,
// weekly, spend; a window whose reset time has passed is left out.
std::vector<UsageLimit> usageFromStatusLine(std::string_view statusLine, Date now);

// The usage cached in ".claude.json" of the home folder and of the
// configuration folder: the later fetch wins, the home folder's on a tie.
std::vector<UsageLimit> readUsageCache(const std::filesystem::path& configDirectory, const std::filesystem::path& home,
                                       Date now);
std::vector<std::filesystem::path> globalConfigURLs(const std::filesystem::path& configDirectory,
                                                    const std::filesystem::path& home);
std::vector<UsageLimit> usageFromGlobalConfig(std::string_view bytes, Date now);

// The usage cache of one global configuration file, as parsed: what stays
// true until the file changes (the limits themselves depend on `now`).
struct GlobalConfigUsage {
    struct Window {
        UsageLimit::Window window;
        double used = 0;
        std::optional<Date> resetsAt;
    };
    Date fetched;
    std::vector<Window> windows;
};
std::optional<GlobalConfigUsage> parseGlobalConfigUsage(std::string_view bytes);
std::vector<UsageLimit> usageLimits(const GlobalConfigUsage& usage, Date now);

// readUsageCache for a caller that polls: ".claude.json" is often tens of
// megabytes, so a file is read and parsed again only when its identity, size
// or modification time changed since the last call. One call at a time (no
// lock); copies are independent.
class UsageCacheReader {
public:
    std::vector<UsageLimit> read(const std::filesystem::path& configDirectory, const std::filesystem::path& home,
                                 Date now);
    // How many times a file was read and parsed (for tests and benchmarks).
    std::size_t parses() const { return parses_; }

private:
    struct Seen {
        std::uint64_t device = 0, inode = 0, size = 0;
        std::int64_t modifiedNs = 0;
        std::optional<GlobalConfigUsage> usage;
    };
    std::map<std::string, Seen> files_;
    std::size_t parses_ = 0;
};

// Internet date-time with a zone designator; a fraction of any length is
// accepted (and read to the nanosecond).
std::optional<Date> parseISODate(std::string_view text);

}  // namespace tarnwick::ClaudeLocalData
