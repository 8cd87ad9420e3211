#pragma once
// Codex's rollouts read on from where the last poll stopped.
//
// A rollout only grows while Codex works, and a long turn writes far more
// than any tail we would read each poll: the turn's start would fall out of
// the tail and the turn would read as over while Codex still works. So each
// file keeps what was read of it (the summary, the calls of the turn in
// progress) and the offset of its last complete line, and a poll reads only
// the lines appended since. A file met for the first time is read back to
// its last turn marker, up to `firstReadBytes` from its end, in chunks: a
// first pass looks only at the small records (turn markers, turn context,
// token counts), a second parses the calls written after the last marker.
// When no marker lies within that bound, whether a turn runs is unknown
// (`Rollout::turnKnown` false), never "over".
//
// A position belongs to the file (device and inode), not to its name: a file
// replaced, shrunk below the offset, or rewritten in place (the bytes before
// the offset changed) is read afresh. Files not listed by a poll are
// forgotten. A line longer than `kMaxLineBytes` is passed over to its end.
//
// Not thread-safe: one caller at a time (the bridge's polls never overlap).
// Nothing throws, logs or writes.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CodexLocalData.h"

namespace tarnwick::CodexLocalData {

class RolloutReader {
public:
    // The furthest back from its end a file met for the first time is read.
    static constexpr std::uint64_t kFirstReadBytes = 128ull << 20;
    // The most a poll reads of what was appended to one file; the rest is
    // read by the next polls.
    static constexpr std::uint64_t kAppendBudgetBytes = 64ull << 20;
    static constexpr std::size_t kMaxLineBytes = 8u << 20;

    explicit RolloutReader(std::uint64_t firstReadBytes = kFirstReadBytes);
    ~RolloutReader();
    RolloutReader(const RolloutReader&) = delete;
    RolloutReader& operator=(const RolloutReader&) = delete;
    RolloutReader(RolloutReader&&) noexcept;
    RolloutReader& operator=(RolloutReader&&) noexcept;

    // The summaries of `files`, in their order, leaving out those that cannot
    // be read; files read before and not listed now are forgotten.
    std::vector<Rollout> read(const std::vector<std::filesystem::path>& files, Date now);
    // Forgets the files read before that are not among `files`.
    void keepOnly(const std::vector<std::filesystem::path>& files);
    // One file's summary; absent when it cannot be opened or read.
    std::optional<Rollout> read(const std::filesystem::path& file, Date now);

private:
    struct Entry;
    std::uint64_t firstReadBytes_;
    std::map<std::filesystem::path, std::unique_ptr<Entry>> files_;
};

}  // namespace tarnwick::CodexLocalData
