#pragma once
// One pass over the agents' own folders, and where a usage window began.
// Pure and stateless: runs on a worker thread, takes copies, returns a value.
// Every file is outside input, read through the agents library's bounded
// readers (no FIFO or device is opened for reading, symbolic links are not
// followed into loops, and each read stops at its tail size).

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "AgentProcess.h"
#include "ClaudeLocalData.h"
#include "CodexLocalData.h"
#include "CodexRolloutReader.h"
#include "Models.h"

namespace tarnwick {

struct AgentFolderScan {
    std::vector<ClaudeLocalData::SessionFile> claudeFiles;
    std::vector<UsageLimit> claudeUsageCache;
    std::vector<UsageLimit> codexUsage;
    std::map<std::string, Date> claudeActivity;
    std::map<std::string, std::string> claudeModels;
    std::set<std::int32_t> alivePIDs;
    std::vector<CodexLocalData::Rollout> codexRollouts;
    // Whether each Codex process the tracker named still runs; looked at
    // whether or not Codex's folder can be read.
    std::map<AgentProcess, bool> codexProcesses;
    // When the machine booted, by the wall clock of this scan: what the
    // start of a turn first read here is counted from boot by, to be told
    // from the processes' starts.
    Date bootedAt{};
    bool scannedClaude = false;
    bool scannedCodex = false;

    static constexpr std::uint64_t transcriptTailBytes = 131072;
    static constexpr std::size_t maxRollouts = 20;
    static constexpr double rolloutWindow = 21600;
    static constexpr double usageWindow = 604800;
    static constexpr std::size_t usageMaxFiles = 8;

    // `usageCache`, when given, keeps what the global configuration files
    // held from one scan to the next (the caller runs one scan at a time);
    // without it every scan reads them whole. `rollouts` likewise keeps what
    // was read of each rollout, so that a scan reads only what was appended;
    // without it every rollout is read as if met for the first time. A
    // rollout with a turn open is given the Codex processes found holding
    // it, looked for in `procRoot`.
    static AgentFolderScan scan(const std::optional<std::filesystem::path>& claudeDir,
                                const std::optional<std::filesystem::path>& codexDir, const std::filesystem::path& home,
                                Date now, ClaudeLocalData::UsageCacheReader* usageCache = nullptr,
                                CodexLocalData::RolloutReader* rollouts = nullptr,
                                const std::vector<AgentProcess>& codexProcesses = {},
                                const std::string& procRoot = AgentProcesses::kProcRoot);
};

// The earliest start of the Claude Code windows that have a reset time and
// a length; none when no limit gives one.
std::optional<Date> usageWindowsStart(const std::vector<UsageLimit>& limits);

}  // namespace tarnwick
