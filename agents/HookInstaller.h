#pragma once
// Connects tarnwick-hook to Claude Code ("settings.json") and Codex
// ("hooks.json") and disconnects it again, leaving everything else in those
// files as it was.
//
// Every change is a read-transform-write cycle over one file: symbolic links
// are followed to the file they name, the file is read (only a missing file
// counts as empty), copied once to "<file>.tarnwick-backup" before we first
// change it, and replaced atomically by a temporary file that already has the
// original mode. Any failure before the replacement leaves the file as it
// was. Throws InstallError for a file we must not rewrite and
// std::system_error / std::filesystem::filesystem_error for the rest.
// Stateless; the caller runs one operation at a time.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Companion/CompanionJson.h"
#include "Models.h"

namespace tarnwick::HookInstaller {

using cjson::Json;

// A command holding this text is ours.
inline constexpr std::string_view marker = "tarnwick-hook";

struct Config {
    std::string helperPath;
    std::string socketPath;
    int approvalWaitSeconds = 90;

    bool operator==(const Config&) const = default;
};

class InstallError : public std::runtime_error {
public:
    enum class Kind { unreadableConfig };
    explicit InstallError(std::string path)
        : std::runtime_error("unreadable configuration " + path),
          kind_(Kind::unreadableConfig),
          path_(std::move(path)) {}
    Kind kind() const { return kind_; }
    const std::string& path() const { return path_; }

private:
    Kind kind_;
    std::string path_;
};

// The events given a tool matcher.
bool isToolEvent(std::string_view event);

std::filesystem::path claudeSettingsURL(const std::filesystem::path& configDirectory);
std::filesystem::path codexHooksURL(const std::filesystem::path& codexHome);

std::filesystem::path connectClaude(const std::filesystem::path& configDirectory, const Config& config, bool trackUsage,
                                    bool addStatusLineIfMissing);
void disconnectClaude(const std::filesystem::path& configDirectory);
std::filesystem::path connectCodex(const std::filesystem::path& codexHome, const Config& config);
void disconnectCodex(const std::filesystem::path& codexHome);
// False on any error and for a missing file.
bool isClaudeConnected(const std::filesystem::path& configDirectory);
bool isCodexConnected(const std::filesystem::path& codexHome);

// Single-quoted for a POSIX shell: the text reaches the program unchanged.
std::string shellQuote(std::string_view text);
std::string command(AgentTool tool, const Config& config);
std::string statusLineCommand(const Config& config);

Json installHooks(Json root, AgentTool tool, const Config& config);
Json removeHooks(Json root);
bool hasHooks(const Json& root);
Json wrapStatusLine(Json root, const Config& config, bool addIfMissing);
Json unwrapStatusLine(Json root);

}  // namespace tarnwick::HookInstaller
