#include "HookInstaller.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <functional>
#include <system_error>

#include "AgentFiles.h"
#include "AtomicFile.h"
#include "Base64.h"
#include "Utf8.h"

namespace tarnwick::HookInstaller {

namespace fs = std::filesystem;

namespace {

// Configuration files are small; anything larger is not one we rewrite.
constexpr std::size_t kMaxConfigBytes = 16 << 20;
constexpr int kMaxDepth = 512;
constexpr const char* kBackupSuffix = ".tarnwick-backup";
// Mode of a configuration file we create.
constexpr mode_t kNewFileMode = 0600;

struct Event {
    const char* name;
    bool claude;
    bool codex;
};
constexpr std::array<Event, 7> kEvents{{
    {"SessionStart", true, true},
    {"UserPromptSubmit", true, true},
    {"PermissionRequest", true, true},
    {"Notification", true, false},
    {"Stop", true, true},
    {"StopFailure", true, false},
    {"SessionEnd", true, false},
}};

bool containsMarker(const Json& v) {
    return v.is_string() && v.get_ref<const std::string&>().find(marker) != std::string::npos;
}

bool isOurEntry(const Json& entry) {
    if (!entry.is_object()) return false;
    const auto c = entry.find("command");
    return c != entry.end() && containsMarker(*c);
}

bool isBlank(std::string_view s) {
    return s.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

struct ReadConfig {
    Json object = Json::object();
    bool exists = false;
    std::string bytes;
    mode_t mode = kNewFileMode;
};

// Only a missing file is empty; a file we cannot read, or that is not a
// regular file, must not be replaced by an object holding only our hooks.
ReadConfig readObject(const fs::path& path) {
    ReadConfig r;
    const auto read = readAgentFile(path.string(), kMaxConfigBytes);
    switch (read.status) {
        case AgentFileRead::Status::missing:
            return r;
        case AgentFileRead::Status::ok:
            break;
        case AgentFileRead::Status::notRegular:
        case AgentFileRead::Status::tooLarge:
            throw InstallError(path.string());
        case AgentFileRead::Status::error:
            throw std::system_error(read.error, std::generic_category(), "cannot read " + path.string());
    }
    r.exists = true;
    r.bytes = read.data;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot read the mode of " + path.string());
    r.mode = st.st_mode & 07777;
    if (isBlank(r.bytes)) return r;
    try {
        r.object = cjson::read(r.bytes, kMaxDepth);
    } catch (const cjson::DecodingError&) {
        throw InstallError(path.string());
    }
    if (!r.object.is_object()) throw InstallError(path.string());
    return r;
}

// The file a path names, symbolic links followed; a link that leads nowhere
// (dangling or a loop) is refused rather than replaced.
fs::path resolveTarget(const fs::path& url) {
    std::error_code ec;
    const auto st = fs::symlink_status(url, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("cannot examine", url, ec);
    if (!fs::is_symlink(st)) return url;
    auto target = fs::canonical(url, ec);
    if (ec) throw InstallError(url.string());
    return target;
}

fs::path update(const fs::path& url, const std::function<Json(Json)>& transform) {
    fs::path target = resolveTarget(url);
    ReadConfig current = readObject(target);
    const Json next = transform(std::move(current.object));
    if (target.has_parent_path()) fs::create_directories(target.parent_path());
    if (current.exists) {
        const fs::path backup = target.string() + kBackupSuffix;
        std::error_code ec;
        // Any entry there, even a dangling link, is a backup we never replace.
        if (!fs::exists(fs::symlink_status(backup, ec))) writeFileAtomically(backup, current.bytes, current.mode);
    }
    const std::string text = next.dump(2) + "\n";
    writeFileAtomically(target, text, current.mode);
    return target;
}

bool fileExists(const fs::path& url) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(url, ec));
}

bool isConnected(const fs::path& url) {
    try {
        const auto r = readObject(resolveTarget(url));
        return r.exists && hasHooks(r.object);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

bool isToolEvent(std::string_view event) {
    return event == "PreToolUse" || event == "PostToolUse" || event == "PermissionRequest";
}

fs::path claudeSettingsURL(const fs::path& configDirectory) {
    return configDirectory / "settings.json";
}
fs::path codexHooksURL(const fs::path& codexHome) {
    return codexHome / "hooks.json";
}

std::string shellQuote(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string command(AgentTool tool, const Config& config) {
    return shellQuote(config.helperPath) + (tool == AgentTool::claudeCode ? " claude" : " codex") + " --socket " +
           shellQuote(config.socketPath) + " --wait " + std::to_string(config.approvalWaitSeconds);
}

std::string statusLineCommand(const Config& config) {
    return shellQuote(config.helperPath) + " statusline --socket " + shellQuote(config.socketPath);
}

Json removeHooks(Json root) {
    if (!root.is_object()) return root;
    const auto hooksIt = root.find("hooks");
    if (hooksIt == root.end() || !hooksIt->is_object()) return root;
    Json hooks = Json::object();
    for (auto& [event, groups] : hooksIt->items()) {
        if (!groups.is_array()) {
            hooks[event] = groups;
            continue;
        }
        Json kept = Json::array();
        for (const auto& group : groups) {
            const auto entries = group.is_object() ? group.find("hooks") : group.end();
            if (!group.is_object() || entries == group.end() || !entries->is_array()) {
                kept.push_back(group);
                continue;
            }
            Json left = Json::array();
            for (const auto& entry : *entries)
                if (!isOurEntry(entry)) left.push_back(entry);
            if (left.empty()) continue;
            Json g = group;
            g["hooks"] = std::move(left);
            kept.push_back(std::move(g));
        }
        if (!kept.empty()) hooks[event] = std::move(kept);
    }
    if (hooks.empty())
        root.erase("hooks");
    else
        root["hooks"] = std::move(hooks);
    return root;
}

Json installHooks(Json root, AgentTool tool, const Config& config) {
    root = removeHooks(std::move(root));
    if (!root.is_object()) root = Json::object();
    Json hooks = root.contains("hooks") && root["hooks"].is_object() ? root["hooks"] : Json::object();
    const std::string cmd = command(tool, config);
    for (const auto& e : kEvents) {
        if (!(tool == AgentTool::claudeCode ? e.claude : e.codex)) continue;
        Json groups = hooks.contains(e.name) && hooks[e.name].is_array() ? hooks[e.name] : Json::array();
        // Whole seconds: Codex refuses the whole file for a timeout like 30.0.
        const std::int64_t timeout =
            std::string_view(e.name) == "PermissionRequest" ? std::int64_t{config.approvalWaitSeconds} + 30 : 10;
        Json group = Json::object();
        group["hooks"] = Json::array({Json{{"type", "command"}, {"command", cmd}, {"timeout", timeout}}});
        if (isToolEvent(e.name)) group["matcher"] = "*";
        groups.push_back(std::move(group));
        hooks[e.name] = std::move(groups);
    }
    root["hooks"] = std::move(hooks);
    return root;
}

bool hasHooks(const Json& root) {
    if (!root.is_object()) return false;
    const auto hooks = root.find("hooks");
    if (hooks == root.end() || !hooks->is_object()) return false;
    for (const auto& [event, groups] : hooks->items()) {
        if (!groups.is_array()) continue;
        for (const auto& group : groups) {
            if (!group.is_object()) continue;
            const auto entries = group.find("hooks");
            if (entries == group.end() || !entries->is_array()) continue;
            for (const auto& entry : *entries)
                if (isOurEntry(entry)) return true;
        }
    }
    return false;
}

Json unwrapStatusLine(Json root) {
    if (!root.is_object()) return root;
    const auto line = root.find("statusLine");
    if (line == root.end() || !line->is_object()) return root;
    const auto cmd = line->find("command");
    if (cmd == line->end() || !containsMarker(*cmd)) return root;
    const std::string& text = cmd->get_ref<const std::string&>();
    const std::string_view wrapFlag = " --wrap ";
    if (const auto at = text.find(wrapFlag); at != std::string::npos) {
        std::string_view rest = std::string_view(text).substr(at + wrapFlag.size());
        rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
        const std::string_view token = rest.substr(0, rest.find(' '));
        if (!token.empty()) {
            if (const auto bytes = base64Decode(token)) {
                std::string original(bytes->begin(), bytes->end());
                if (utf8::isValid(original)) {
                    (*line)["command"] = std::move(original);
                    return root;
                }
            }
        }
    }
    root.erase("statusLine");
    return root;
}

Json wrapStatusLine(Json root, const Config& config, bool addIfMissing) {
    root = unwrapStatusLine(std::move(root));
    if (!root.is_object()) root = Json::object();
    const std::string own = statusLineCommand(config);
    const auto line = root.find("statusLine");
    if (line != root.end() && line->is_object()) {
        const auto cmd = line->find("command");
        if (cmd != line->end() && cmd->is_string() && !cmd->get_ref<const std::string&>().empty()) {
            const std::string user = cmd->get<std::string>();
            (*line)["command"] = own + " --wrap " + base64Encode(asBytes(user));
            return root;
        }
    }
    if (addIfMissing) root["statusLine"] = Json{{"type", "command"}, {"command", own}};
    return root;
}

fs::path connectClaude(const fs::path& configDirectory, const Config& config, bool trackUsage,
                       bool addStatusLineIfMissing) {
    return update(claudeSettingsURL(configDirectory), [&](Json root) {
        root = installHooks(std::move(root), AgentTool::claudeCode, config);
        if (trackUsage) root = wrapStatusLine(std::move(root), config, addStatusLineIfMissing);
        return root;
    });
}

void disconnectClaude(const fs::path& configDirectory) {
    const auto url = claudeSettingsURL(configDirectory);
    if (!fileExists(url)) return;
    update(url, [](Json root) { return unwrapStatusLine(removeHooks(std::move(root))); });
}

fs::path connectCodex(const fs::path& codexHome, const Config& config) {
    return update(codexHooksURL(codexHome),
                  [&](Json root) { return installHooks(std::move(root), AgentTool::codex, config); });
}

void disconnectCodex(const fs::path& codexHome) {
    const auto url = codexHooksURL(codexHome);
    if (!fileExists(url)) return;
    update(url, [](Json root) { return removeHooks(std::move(root)); });
}

bool isClaudeConnected(const fs::path& configDirectory) {
    return isConnected(claudeSettingsURL(configDirectory));
}

bool isCodexConnected(const fs::path& codexHome) {
    return isConnected(codexHooksURL(codexHome));
}

}  // namespace tarnwick::HookInstaller
