#pragma once
// The process of a coding agent, found from the hook program it started and
// watched by the application: an agent killed mid-turn sends no end of its
// own, so its sessions end when its process is seen gone.
//
// A process id is reused once its process has gone; the start time tells the
// process that was seen from a later one under the same id. Read from the
// kernel's process folder (a root is given, so that tests point it at a tree
// of their own). Nothing here throws or logs: what cannot be read counts as
// not there, except the open files of a process that will not show them:
// those are unknown. Cheap enough for the hook program's start: a few small
// reads.

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Companion/CompanionJson.h"
#include "Iso8601.h"

namespace tarnwick {

struct AgentProcess {
    // The kernel's largest process id (PID_MAX_LIMIT); a larger one names none.
    static constexpr std::int32_t kMaxPid = 4'194'304;

    std::int32_t pid = 0;
    // When it started, in clock ticks since boot (field 22 of its stat file).
    std::uint64_t startTime = 0;

    // Ordered for keying; the check mistakes the defaulted comparison for a null pointer.
    auto operator<=>(const AgentProcess&) const = default;  // NOLINT(modernize-use-nullptr)
};

namespace AgentProcesses {

inline constexpr const char* kProcRoot = "/proc";
// Ancestors looked at: Codex starts its hooks through a shell, which may
// start another (a login shell, a wrapper script) before the hook program.
inline constexpr int kMaxHops = 16;

// One process as its stat file tells of it.
struct Stat {
    std::string name;  // the executable's name, cut to 15 bytes by the kernel
    char state = '?';
    std::int32_t parent = 0;
    std::uint64_t startTime = 0;
};
// None when the process is not there or its file does not read as one.
std::optional<Stat> readStat(std::int32_t pid, const std::string& procRoot = kProcRoot);

// Whether a process of this name and command line is Codex: its native
// program ("codex", or the name the platform packages give it, cut to 15
// bytes), or the node script that starts it. Codex's helpers (its sandbox)
// are not Codex: they end with the command they run.
bool isCodex(std::string_view name, std::string_view commandLine);

// The nearest Codex among `from` and its ancestors, at most kMaxHops of them.
std::optional<AgentProcess> findCodex(std::int32_t from, const std::string& procRoot = kProcRoot);

// Whether the process still runs: its id names a process that started when
// it did and has not ended (a zombie has).
bool isRunning(const AgentProcess& process, const std::string& procRoot = kProcRoot);

// When the machine booted, by the wall clock as it reads now: process start
// times count from there. The wall clock may be stepped at any time (set
// right, a virtual machine resumed); the count from boot is not.
Date bootedAt();
// How long after boot the process started, as the kernel counts it: in
// whole ticks (tickLength()), rounded down.
std::chrono::nanoseconds startedSinceBoot(const AgentProcess& process);
// One tick of the kernel's count of process start times (10 ms).
std::chrono::nanoseconds tickLength();
// When the process started, by the wall clock whose boot time is `booted`.
Date startedAt(const AgentProcess& process, Date booted);

// Which live Codex processes hold a file open; none when that cannot be told.
using Holders = std::optional<std::vector<AgentProcess>>;

// For each of `files`, in order, the live Codex processes that hold it open:
// Codex keeps its rollout open for as long as it runs, in a turn and between
// turns, and its helper processes do not hold it. The file is known by its
// device and inode, whatever path leads to it. Another program holding it (a
// pager, `tail -f`) is not the session. Unknown for every file when the
// process folder cannot be listed. A Codex of this user that does not let its
// open files be seen (one that made itself non-dumpable) leaves unknown only
// what it may be running: the files no Codex that shows them holds, written
// since it started (the file's modification time against its start, a tick
// of leeway for the coarse clock file times are taken from). Another user's
// Codex is not looked into.
//
// Costs one small read per process (its stat file), and a look at the open
// files of the few named as Codex is; for the application's folder poll,
// never its GUI thread.
std::vector<Holders> codexHolding(const std::vector<std::filesystem::path>& files,
                                  const std::string& procRoot = kProcRoot);

}  // namespace AgentProcesses

}  // namespace tarnwick

namespace tarnwick::cjson {
// {"pid": …, "startTime": …}; a pid outside 1…kMaxPid is refused.
template <>
struct Codec<AgentProcess> {
    static Json encode(const AgentProcess& p);
    static AgentProcess decode(const Json& j);
};
}  // namespace tarnwick::cjson
