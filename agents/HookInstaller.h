#pragma once
// Connects tarnwick-hook to Claude Code ("settings.json") and Codex
// ("hooks.json") and disconnects it again, leaving everything else in those
// files as it was.
//
// Every change is a read-transform-write cycle over one file: symbolic links
// are followed to the file they name, the file is read (only a missing file
// counts as empty), copied once to "<file>.tarnwick-backup" before we first
// change it, and replaced atomically by a temporary file that already has the
// original mode, but only while it is still the file that was read (another
// program saving it meanwhile starts the cycle again, twice at most). Any
// failure before the replacement leaves the file as it was. A value the
// reader could not give back exactly (an integer beyond 64 bits, text after
// a NUL byte) makes the file one we refuse to rewrite. Disconnecting gives
// back the backup's own bytes when removing our hooks leads to what it holds,
// or to what connecting and disconnecting make of it (an event the user left
// with no groups holds ours while connected and cannot be told apart from one
// we created). Throws InstallError for a file we must not rewrite and
// std::system_error / std::filesystem::filesystem_error for the rest.
// Stateless; the caller runs one operation at a time.

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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
    // unreadableConfig: the file is not one we can rewrite without losing
    // something in it. keptChanging: another program kept replacing the file
    // while we updated it; it holds what that program wrote.
    enum class Kind { unreadableConfig, keptChanging };
    explicit InstallError(std::string path, const std::string& reason = {})
        : InstallError(Kind::unreadableConfig, std::move(path), reason) {}
    InstallError(Kind kind, std::string path, const std::string& reason)
        : std::runtime_error(describe(kind, path, reason)), kind_(kind), path_(std::move(path)) {}
    Kind kind() const { return kind_; }
    const std::string& path() const { return path_; }

private:
    static std::string describe(Kind kind, const std::string& path, const std::string& reason) {
        if (kind == Kind::keptChanging)
            return path + " kept changing while it was being updated; it was left as the other program wrote it";
        return "unreadable configuration " + path + (reason.empty() ? "" : " (" + reason + ")");
    }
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

// What a tool's file holds of ours: whether our hooks are in it, and the
// programs our commands there (hooks and status line) start. Not connected
// and no programs on any error and for a missing file.
struct Installation {
    bool connected = false;
    std::vector<std::string> programs;
    // Every event this version hooks has our entry; an earlier version's
    // connection lacks the newer ones until it is connected again.
    bool complete = false;
    bool operator==(const Installation&) const = default;
};
Installation claudeInstallation(const std::filesystem::path& configDirectory);
Installation codexInstallation(const std::filesystem::path& codexHome);
// The first word of each of our commands in `root`, as a POSIX shell reads
// it; a word the shell would expand ($, `, a leading ~) is left out, since
// only running it would tell what it names. Unique, in the order found.
std::vector<std::string> installedPrograms(const Json& root);
// The first word of `command` as a POSIX shell reads it; none when it is
// empty, unterminated, or holds anything the shell would expand.
std::optional<std::string> firstWord(std::string_view command);

// Single-quoted for a POSIX shell: the text reaches the program unchanged.
std::string shellQuote(std::string_view text);
std::string command(AgentTool tool, const Config& config);
std::string statusLineCommand(const Config& config);

Json installHooks(Json root, AgentTool tool, const Config& config);
Json removeHooks(Json root);
bool hasHooks(const Json& root);
Json wrapStatusLine(Json root, const Config& config, bool addIfMissing);
Json unwrapStatusLine(Json root);

namespace testing {
// Runs between writing the new file and putting it in place: a test plays the
// other program that saves the file at that very moment.
inline std::function<void(const std::filesystem::path& target)> beforeReplace;
}  // namespace testing

}  // namespace tarnwick::HookInstaller
