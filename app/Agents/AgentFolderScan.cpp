#include "Agents/AgentFolderScan.h"

#include <algorithm>

namespace tarnwick {

AgentFolderScan AgentFolderScan::scan(const std::optional<std::filesystem::path>& claudeDir,
                                      const std::optional<std::filesystem::path>& codexDir,
                                      const std::filesystem::path& home, Date now,
                                      ClaudeLocalData::UsageCacheReader* usageCache,
                                      CodexLocalData::RolloutReader* rollouts,
                                      const std::vector<AgentProcess>& codexProcesses, const std::string& procRoot) {
    AgentFolderScan s;
    s.bootedAt = AgentProcesses::bootedAt();
    for (const auto& p : codexProcesses) s.codexProcesses[p] = AgentProcesses::isRunning(p, procRoot);
    // An absent folder is not scanned, and the tracker keeps what it has.
    const auto present = [](const std::optional<std::filesystem::path>& dir) {
        std::error_code ec;
        return dir && std::filesystem::is_directory(*dir, ec);
    };
    if (present(claudeDir)) {
        s.scannedClaude = true;
        s.claudeFiles = ClaudeLocalData::readSessionFiles(*claudeDir);
        s.claudeUsageCache = usageCache ? usageCache->read(*claudeDir, home, now)
                                        : ClaudeLocalData::readUsageCache(*claudeDir, home, now);
        for (const auto& file : s.claudeFiles) {
            // Only a positive id names one process; the reader refuses the rest.
            if (ClaudeLocalData::processIsAlive(file.pid)) s.alivePIDs.insert(file.pid);
            const auto info = ClaudeLocalData::transcriptInfo(
                ClaudeLocalData::transcriptURL(*claudeDir, file.cwd, file.sessionID), transcriptTailBytes);
            if (info.activity) {
                s.claudeActivity[file.sessionID] = *info.activity;
            } else {
                s.claudeActivity.erase(file.sessionID);
            }
            if (info.model) {
                s.claudeModels[file.sessionID] = *info.model;
            } else {
                s.claudeModels.erase(file.sessionID);
            }
        }
    }
    if (present(codexDir)) {
        s.scannedCodex = true;
        auto files = CodexLocalData::recentRollouts(*codexDir, now, rolloutWindow);
        if (files.size() > maxRollouts) files.resize(maxRollouts);
        CodexLocalData::RolloutReader once;
        auto& reader = rollouts ? *rollouts : once;
        reader.keepOnly(files);
        // Only an open turn needs its Codex found: one that ended is over
        // whoever holds the file.
        std::vector<std::filesystem::path> open;
        std::vector<std::size_t> openAt;
        for (const auto& f : files) {
            auto r = reader.read(f, now);
            if (!r) continue;
            if (r->turnKnown && r->turnInProgress) {
                open.push_back(f);
                openAt.push_back(s.codexRollouts.size());
            }
            s.codexRollouts.push_back(std::move(*r));
        }
        if (!open.empty()) {
            auto held = AgentProcesses::codexHolding(open, procRoot);
            for (std::size_t i = 0; i < open.size(); ++i) s.codexRollouts[openAt[i]].holders = std::move(held[i]);
        }
        s.codexUsage = CodexLocalData::latestUsage(*codexDir, now, usageWindow, usageMaxFiles);
    }
    return s;
}

std::optional<Date> usageWindowsStart(const std::vector<UsageLimit>& limits) {
    std::optional<Date> since;
    for (const auto& l : limits) {
        if (l.tool != AgentTool::claudeCode || !l.resetsAt) continue;
        double length = 0;
        switch (l.window.kind) {
            case UsageLimit::Window::Case::fiveHour:
                length = 18000;
                break;
            case UsageLimit::Window::Case::weekly:
                length = 604800;
                break;
            case UsageLimit::Window::Case::minutes:
                if (l.window.n <= 0) continue;
                length = static_cast<double>(l.window.n) * 60;
                break;
            case UsageLimit::Window::Case::spend:
                continue;
        }
        const Date start =
            *l.resetsAt - std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(length));
        if (!since || start < *since) since = start;
    }
    return since;
}

}  // namespace tarnwick
