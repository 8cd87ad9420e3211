#pragma once
// The agents' own folders (Claude Code's configuration folder, Codex's home),
// and connecting the hook program to them. On Linux there is no sandbox: the
// folders are always the agents' defaults and nobody is asked for access.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "Models.h"

namespace tarnwick {

class AgentDataAccess {
public:
    // The user's home folder: the password database's entry, else $HOME.
    static std::filesystem::path homeFolder();
    // $CLAUDE_CONFIG_DIR or ~/.claude; $CODEX_HOME or ~/.codex.
    static std::filesystem::path defaultDirectory(AgentTool tool);
    // The folder to read and edit (it may not exist yet); none when
    // something else is in its place or it cannot be looked at.
    std::optional<std::filesystem::path> directory(AgentTool tool) const;
    std::optional<std::filesystem::path> requestAccess(AgentTool tool) const { return directory(tool); }
};

class AgentConnections {
public:
    class ConnectError : public std::runtime_error {
    public:
        enum class Kind { helperMissing, noAccess };
        explicit ConnectError(Kind kind)
            : std::runtime_error(kind == Kind::helperMissing ? "helperMissing" : "noAccess"), kind_(kind) {}
        Kind kind() const { return kind_; }

    private:
        Kind kind_;
    };

    // `helperPath`: the installed tarnwick-hook the agents will run.
    AgentConnections(const AgentDataAccess& dataAccess, std::string socketPath, std::string helperPath,
                     int approvalWaitSeconds = 90);

    // tarnwick-hook installed next to the running program.
    static std::string installedHelperPath();
    bool isHelperPresent() const;

    // Throws ConnectError, or the installer's error unchanged.
    std::filesystem::path connect(AgentTool tool, bool trackUsage);
    // Throws ConnectError::noAccess when the folder cannot be reached, so
    // that a failed removal never reads as a success; the installer's errors
    // pass unchanged.
    void disconnect(AgentTool tool);

private:
    const AgentDataAccess& dataAccess_;
    std::string socketPath_;
    std::string helperPath_;
    int approvalWaitSeconds_;
};

}  // namespace tarnwick
