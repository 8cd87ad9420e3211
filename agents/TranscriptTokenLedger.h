#pragma once
// Weighted tokens Claude Code used per five-minute bucket, counted from its
// transcripts incrementally: each file from where the last pass stopped, only
// complete lines, oldest files first, at most `budgetBytes` per pass.
//
// Claude Code writes several lines per message while it streams, with the
// same message id and growing output counts; each id is counted once, at its
// largest usage, in the bucket of its first line. A line longer than a whole
// budget is passed over to its end; a line cut by what is left of the budget
// is read again, whole, by the next pass.
//
// A position belongs to the file (its device and inode), not to its name: a
// transcript moved to another folder goes on where it was, one that shrank,
// was rewritten or replaced under the same name is read again from its start.
// A walk that could not list a folder, or lost a file between listing and
// stat, forgets no position it did not see: only a file missing from two
// walks in a row loses its position.
//
// A plain value: no lock, no thread, no clock (callers pass `now`). Calls on
// one ledger must not overlap; copies are independent.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Iso8601.h"

namespace tarnwick {

class TranscriptTokenLedger {
public:
    struct Weights {
        double input = 1.0;
        double cacheWrite = 1.25;
        double cacheRead = 0.1;
        double output = 5.0;
    };

    static constexpr double bucketSeconds = 300;
    static constexpr std::size_t kMaxRememberedIDs = 2048;
    static constexpr std::size_t kForgetAtOnce = 1024;

    std::map<std::int64_t, double> buckets;
    Weights weights;
    double keep = 691'200;

    // Reads new lines of <configDirectory>/projects/**/*.jsonl modified at or
    // after `since`. True when the ledger has caught up with the transcripts,
    // false when the budget ended the pass first.
    bool update(const std::filesystem::path& configDirectory, Date since, Date now, std::uint64_t budgetBytes);

    // Counts the tokens of complete transcript lines.
    void ingest(std::string_view bytes);

    // The buckets from the one holding `from` up to, not including, the one holding `to`.
    double tokens(Date from, Date to) const;

    static std::int64_t bucketIndex(Date date);

    // Called with each folder just before the walk lists it, on the thread
    // that runs `update`; lets a test change the tree in the middle of a walk.
    std::function<void(const std::filesystem::path&)> beforeListing;

    // How many transcripts have a stored position (for tests).
    std::size_t positionCount() const { return files_.size(); }

private:
    struct FileID {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        bool operator==(const FileID&) const = default;
    };
    struct FileIDHash {
        std::size_t operator()(const FileID& id) const noexcept {
            return std::hash<std::uint64_t>()(id.inode * 0x9E3779B97F4A7C15ULL ^ id.device);
        }
    };
    struct FileState {
        std::uint64_t offset = 0;
        // The bytes at `offset` continue a line too long to count.
        bool insideLongLine = false;
        // Walks in a row that did not see the file.
        std::uint8_t missed = 0;
        // Size and modification time when the file was last read to its end.
        std::uint64_t checkedSize = 0;
        std::int64_t modifiedNs = -1;
        // A hash of the last bytes before `offset`: when they are no longer
        // there, the file was rewritten in place and is read from its start.
        std::optional<std::uint64_t> mark;
        // Where the last walk found the file.
        std::string path;
    };
    struct Walk;
    struct Counted {
        std::int64_t bucket = 0;
        double weighted = 0;
    };

    void ingestLine(std::string_view line);
    void remember(const std::string& id, Counted counted);

    // Parsing state reused from line to line; a copy of the ledger starts
    // with its own.
    class LineParser {
    public:
        struct Impl;
        LineParser();
        ~LineParser();
        LineParser(const LineParser&) : LineParser() {}
        LineParser& operator=(const LineParser&) { return *this; }
        LineParser(LineParser&&) noexcept;
        LineParser& operator=(LineParser&&) noexcept;
        // Made on first use, so that copies and moved-from ledgers cost nothing.
        Impl& operator*();

    private:
        std::unique_ptr<Impl> impl_;
    };

    std::unordered_map<FileID, FileState, FileIDHash> files_;
    std::deque<std::string> recentIDs_;
    std::unordered_map<std::string, Counted> recentCounts_;
    LineParser lineParser_;
};

}  // namespace tarnwick
