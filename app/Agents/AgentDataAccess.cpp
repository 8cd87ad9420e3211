#include "Agents/AgentDataAccess.h"

#include <pwd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cstdlib>
#include <map>
#include <system_error>

#include "ClaudeLocalData.h"
#include "CodexLocalData.h"
#include "HookInstaller.h"
#include "Logging/AppLog.h"

namespace tarnwick {
namespace fs = std::filesystem;

namespace {

std::map<std::string, std::string> agentEnvironment() {
    std::map<std::string, std::string> env;
    for (const char* key : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "HOME"})
        if (const char* v = std::getenv(key)) env[key] = v;
    return env;
}

}  // namespace

fs::path AgentDataAccess::homeFolder() {
    // Tests and sessions point HOME elsewhere on purpose; the password database
    // is the fallback only when HOME is unset.
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

fs::path AgentDataAccess::defaultDirectory(AgentTool tool) {
    const auto env = agentEnvironment();
    return tool == AgentTool::claudeCode ? ClaudeLocalData::configDirectory(env, homeFolder())
                                         : CodexLocalData::homeDirectory(env, homeFolder());
}

std::optional<fs::path> AgentDataAccess::directory(AgentTool tool) const {
    fs::path dir = defaultDirectory(tool);
    // Absent is fine (connecting creates it); something else in its place,
    // or a path we may not look at, is not.
    std::error_code ec;
    const auto st = fs::status(dir, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::nullopt;
    if (fs::exists(st) && !fs::is_directory(st)) return std::nullopt;
    return dir;
}

AgentConnections::AgentConnections(const AgentDataAccess& dataAccess, std::string socketPath, std::string helperPath,
                                   int approvalWaitSeconds)
    : dataAccess_(dataAccess),
      socketPath_(std::move(socketPath)),
      helperPath_(std::move(helperPath)),
      approvalWaitSeconds_(approvalWaitSeconds) {}

std::string AgentConnections::installedHelperPath() {
    return (fs::path(QCoreApplication::applicationDirPath().toStdString()) / "tarnwick-hook").string();
}

bool AgentConnections::isHelperPresent() const {
    std::error_code ec;
    return fs::is_regular_file(helperPath_, ec) && ::access(helperPath_.c_str(), X_OK) == 0;
}

fs::path AgentConnections::connect(AgentTool tool, bool trackUsage) {
    if (!isHelperPresent()) throw ConnectError(ConnectError::Kind::helperMissing);
    const auto folder = dataAccess_.requestAccess(tool);
    if (!folder) throw ConnectError(ConnectError::Kind::noAccess);
    const HookInstaller::Config config{helperPath_, socketPath_, approvalWaitSeconds_};
    const fs::path written = tool == AgentTool::claudeCode
                                 ? HookInstaller::connectClaude(*folder, config, trackUsage, false)
                                 : HookInstaller::connectCodex(*folder, config);
    AppLog::write("connected " + rawValue(tool) + " hooks in " + written.string());
    return written;
}

void AgentConnections::disconnect(AgentTool tool) {
    const auto folder = dataAccess_.directory(tool);
    // One we cannot reach may hold hooks: saying "disconnected" would be a lie.
    if (!folder) throw ConnectError(ConnectError::Kind::noAccess);
    // A folder that does not exist holds no hooks.
    std::error_code ec;
    if (!fs::exists(*folder, ec)) return;
    if (tool == AgentTool::claudeCode) {
        HookInstaller::disconnectClaude(*folder);
    } else {
        HookInstaller::disconnectCodex(*folder);
    }
    AppLog::write("disconnected " + rawValue(tool) + " hooks");
}

}  // namespace tarnwick
