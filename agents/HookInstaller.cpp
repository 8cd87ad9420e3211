#include "HookInstaller.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "AtomicFile.h"
#include "Base64.h"
#include "Crypto/SecureRandom.h"
#include "UniqueFd.h"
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
// Claude Code does not end the hook of a request its user answered in the
// terminal; the call's own PostToolUse (or PostToolUseFailure) is what tells
// that it ran, so that the request we hold for it ends with it. Its main
// agent's turn ends while background subagents still work: their start and
// stop keep the session running until the last one is done.
constexpr std::array<Event, 11> kEvents{{
    {"SessionStart", true, true},
    {"UserPromptSubmit", true, true},
    {"PermissionRequest", true, true},
    {"PostToolUse", true, false},
    {"PostToolUseFailure", true, false},
    {"Notification", true, false},
    {"Stop", true, true},
    {"StopFailure", true, false},
    {"SessionEnd", true, false},
    {"SubagentStart", true, false},
    {"SubagentStop", true, false},
}};

// The request waits for its answer; the others only pass an event on, and a
// tool's end comes after every call, so it gets the shortest.
std::int64_t timeoutFor(std::string_view event, const Config& config) {
    if (event == "PermissionRequest") return std::int64_t{config.approvalWaitSeconds} + 30;
    if (event == "PostToolUse" || event == "PostToolUseFailure" || event == "SubagentStart" ||
        event == "SubagentStop")
        return 5;
    return 10;
}

bool containsMarker(const Json& v) {
    return v.is_string() && v.get_ref<const std::string&>().find(marker) != std::string::npos;
}

bool isOurEntry(const Json& entry) {
    if (!entry.is_object()) return false;
    const auto c = entry.find("command");
    return c != entry.end() && containsMarker(*c);
}

// Calls `visit` with each entry of each event's groups in the "hooks" object,
// skipping whatever is not of the agents' shape, until `visit` returns false.
template <typename Visit>
void forEachHookEntry(const Json& root, Visit&& visit) {
    if (!root.is_object()) return;
    const auto hooks = root.find("hooks");
    if (hooks == root.end() || !hooks->is_object()) return;
    for (const auto& [event, groups] : hooks->items()) {
        if (!groups.is_array()) continue;
        for (const auto& group : groups) {
            if (!group.is_object()) continue;
            const auto entries = group.find("hooks");
            if (entries == group.end() || !entries->is_array()) continue;
            for (const auto& entry : *entries)
                if (!visit(event, entry)) return;
        }
    }
}

bool isBlank(std::string_view s) {
    return s.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

// What tells one version of a file from another: a save by another program
// replaces the file (a new inode) or rewrites it (a new size or time).
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t mtimeSeconds = 0;
    long mtimeNanoseconds = 0;

    static FileIdentity of(const struct stat& st) {
        return {st.st_dev, st.st_ino, st.st_size, static_cast<std::int64_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec};
    }
    bool operator==(const FileIdentity&) const = default;
};

struct ReadConfig {
    Json object = Json::object();
    bool exists = false;
    std::string bytes;
    mode_t mode = kNewFileMode;
    FileIdentity identity;
};

// An integer literal (outside strings) that no 64-bit integer holds: the
// parser would keep it only as a rounded double.
bool holdsIntegerBeyond64Bits(std::string_view text) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    bool inString = false, escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
            continue;
        }
        if (c != '-' && !digit(c)) continue;
        const std::size_t digits = i + (c == '-' ? 1 : 0);
        std::size_t j = digits;
        while (j < text.size() && digit(text[j])) ++j;
        const bool integer = j == text.size() || (text[j] != '.' && text[j] != 'e' && text[j] != 'E');
        if (integer && j > digits) {
            const char* first = text.data() + i;
            const char* last = text.data() + j;
            bool fits = false;
            if (c == '-') {
                std::int64_t v = 0;
                fits = std::from_chars(first, last, v).ec == std::errc{};
            } else {
                std::uint64_t v = 0;
                fits = std::from_chars(first, last, v).ec == std::errc{};
            }
            if (!fits) return true;
        }
        while (j < text.size() && (digit(text[j]) || text[j] == '.' || text[j] == 'e' || text[j] == 'E' ||
                                   text[j] == '+' || text[j] == '-'))
            ++j;
        i = j - 1;
    }
    return false;
}

// Reads one file with the identity of exactly the bytes read. Only a missing
// file is empty; a file we cannot read, or that is not a regular file, must
// not be replaced by an object holding only our hooks.
ReadConfig readObject(const fs::path& path) {
    ReadConfig r;
    // Non-blocking, so that a FIFO put in the file's place is refused at once.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        const int e = errno;
        if (e == ENOENT) return r;
        if (e == ELOOP || e == ENXIO) throw InstallError(path.string());
        throw std::system_error(e, std::generic_category(), "cannot read " + path.string());
    }
    struct stat before {};
    if (::fstat(fd.get(), &before) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    if (!S_ISREG(before.st_mode)) throw InstallError(path.string(), "not a regular file");
    if (static_cast<std::uint64_t>(before.st_size) > kMaxConfigBytes) throw InstallError(path.string(), "too large");
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
        }
        if (n == 0) break;
        if (r.bytes.size() + static_cast<std::size_t>(n) > kMaxConfigBytes)
            throw InstallError(path.string(), "too large");
        r.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    struct stat after {};
    if (::fstat(fd.get(), &after) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    r.exists = true;
    r.mode = after.st_mode & 07777;
    // Written to while we read: an identity that cannot match at the
    // replacement, so the cycle reads it again.
    r.identity = FileIdentity::of(after);
    if (!(FileIdentity::of(before) == r.identity)) r.identity.inode = 0;
    if (isBlank(r.bytes)) return r;
    if (r.bytes.find('\0') != std::string::npos) throw InstallError(path.string(), "it holds a NUL byte");
    if (holdsIntegerBeyond64Bits(r.bytes)) throw InstallError(path.string(), "it holds an integer beyond 64 bits");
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

std::string randomSuffix() {
    std::array<std::uint8_t, 6> b{};
    crypto::fillSecureRandom(b);
    static constexpr char hex[] = "0123456789abcdef";
    std::string s;
    for (const auto v : b) {
        s.push_back(hex[v >> 4]);
        s.push_back(hex[v & 15]);
    }
    return s;
}

// ".<name>.tmp-" and twelve hex digits: the temporary files of this cycle and
// of the backup's atomic write.
std::string temporaryPrefix(const fs::path& file) {
    return "." + file.filename().string() + ".tmp-";
}

bool isTemporaryOf(const std::string& name, const std::string& prefix) {
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 12) return false;
    return name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

// A temporary file is ours only while a cycle runs (the application runs one
// at a time); one still there was left by a cycle that was killed.
void removeLeftovers(const fs::path& target) {
    if (!target.has_parent_path()) return;
    const std::string ours = temporaryPrefix(target);
    const std::string backups = temporaryPrefix(target.string() + kBackupSuffix);
    std::error_code ec;
    for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!isTemporaryOf(name, ours) && !isTemporaryOf(name, backups)) continue;
        std::error_code typeError;
        if (fs::is_regular_file(it->symlink_status(typeError))) ::unlink(it->path().c_str());
    }
}

// Writes `text` beside the target and renames it into place while the target
// is still the version that was read (or still missing); false, with nothing
// changed, when another program saved it meanwhile.
bool replaceIfUnchanged(const fs::path& target, const std::string& text, const ReadConfig& read) {
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const fs::path temp = folder / (temporaryPrefix(target) + randomSuffix());
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, read.mode));
    if (!fd) throw std::system_error(errno, std::generic_category(), "cannot create " + temp.string());
    struct Cleanup {
        const fs::path& path;
        bool committed = false;
        explicit Cleanup(const fs::path& p) : path(p) {}
        Cleanup(const Cleanup&) = delete;
        Cleanup& operator=(const Cleanup&) = delete;
        ~Cleanup() {
            if (!committed) ::unlink(path.c_str());
        }
    } cleanup{temp};
    const auto fail = [&](const std::string& what) {
        throw std::system_error(errno, std::generic_category(), what + " " + temp.string());
    };
    // open() applies the umask; the exact mode is set before any byte is written.
    if (::fchmod(fd.get(), read.mode) != 0) fail("cannot set the mode of");
    for (std::size_t written = 0; written < text.size();) {
        const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write");
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) fail("cannot sync");
    if (fd.close() != 0) fail("cannot close");

    if (testing::beforeReplace) testing::beforeReplace(target);
    if (read.exists) {
        struct stat now {};
        if (::stat(target.c_str(), &now) != 0 || !(FileIdentity::of(now) == read.identity)) return false;
        if (::rename(temp.c_str(), target.c_str()) != 0)
            throw std::system_error(errno, std::generic_category(), "cannot replace " + target.string());
    } else if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        // Created by someone else since we found it missing.
        if (errno == EEXIST) return false;
        throw std::system_error(errno, std::generic_category(), "cannot create " + target.string());
    }
    cleanup.committed = true;
    const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());  // the rename is durable once the folder is
    return true;
}

// The indentation of the file as the user keeps it (its first indented
// line), so that a rewrite changes as little as it can.
std::pair<int, char> indentationOf(std::string_view bytes) {
    const auto nl = bytes.find('\n');
    if (nl == std::string_view::npos) return {2, ' '};
    const std::string_view rest = bytes.substr(nl + 1);
    if (rest.empty() || (rest[0] != ' ' && rest[0] != '\t')) return {2, ' '};
    const auto width = rest.find_first_not_of(rest[0]);
    // White space alone to the end, or up to the next line: no indented line.
    if (width == std::string_view::npos || rest[width] == '\n' || rest[width] == '\r') return {2, ' '};
    return {static_cast<int>(std::min<std::size_t>(width, 8)), rest[0]};
}

// What connecting and then disconnecting makes of a file's object: not
// always the object itself, since an event the user left with no groups
// holds ours once connected, and our removal cannot tell it from one that
// was not there.
using RoundTrip = std::function<Json(Json)>;

// The backup's bytes when they hold `object`, or what the round trip makes
// of it: then the file is as it was before we first connected, but for what
// we added.
std::optional<std::string> backupHolding(const fs::path& target, const Json& object, const RoundTrip& roundTrip) {
    try {
        const ReadConfig backup = readObject(target.string() + kBackupSuffix);
        if (!backup.exists) return std::nullopt;
        if (backup.object == object) return backup.bytes;
        // A backup that holds anything of ours (one first written at a
        // disconnect, from the connected file) is no file of the user's alone.
        const bool holdsOurs = backup.object.dump().find(marker) != std::string::npos;
        if (!holdsOurs && roundTrip(backup.object) == object) return backup.bytes;
    } catch (const std::exception&) {
        // A backup we cannot read is not one to give back.
    }
    return std::nullopt;
}

constexpr int kAttempts = 3;  // the first cycle and two more

// With a round trip, a result the backup holds is written as the backup's own bytes.
fs::path update(const fs::path& url, const std::function<Json(Json)>& transform, const RoundTrip& restore = {}) {
    fs::path target = resolveTarget(url);
    removeLeftovers(target);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const ReadConfig current = readObject(target);
        const Json next = transform(current.object);
        if (target.has_parent_path()) fs::create_directories(target.parent_path());
        if (current.exists) {
            const fs::path backup = target.string() + kBackupSuffix;
            std::error_code ec;
            // Any entry there, even a dangling link, is a backup we never replace.
            if (!fs::exists(fs::symlink_status(backup, ec))) writeFileAtomically(backup, current.bytes, current.mode);
        }
        std::optional<std::string> text;
        if (restore) text = backupHolding(target, next, restore);
        if (!text) {
            const auto [width, fill] = indentationOf(current.bytes);
            text = next.dump(width, fill) + "\n";
        }
        if (replaceIfUnchanged(target, *text, current)) return target;
    }
    throw InstallError(InstallError::Kind::keptChanging, target.string(), {});
}

// Symbolic links followed: a link to nothing holds no hooks.
bool fileExists(const fs::path& url) {
    std::error_code ec;
    const auto st = fs::status(url, ec);
    if (ec == std::errc::no_such_file_or_directory) return false;
    // Anything else (a loop, a folder we may not search) is for the cycle to refuse.
    return ec || fs::exists(st);
}

Installation installation(const fs::path& url, AgentTool tool) {
    try {
        const auto r = readObject(resolveTarget(url));
        if (!r.exists || !hasHooks(r.object)) return {};
        std::set<std::string> ours;
        forEachHookEntry(r.object, [&ours](const std::string& event, const Json& entry) {
            if (isOurEntry(entry)) ours.insert(event);
            return true;
        });
        bool complete = true;
        for (const auto& e : kEvents)
            if ((tool == AgentTool::claudeCode ? e.claude : e.codex) && !ours.contains(e.name)) complete = false;
        return {true, installedPrograms(r.object), complete};
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

bool isToolEvent(std::string_view event) {
    return event == "PreToolUse" || event == "PostToolUse" || event == "PostToolUseFailure" ||
           event == "PermissionRequest";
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

// Only what our removal empties goes: an empty array, group or "hooks" object
// the user wrote stays as it was.
Json removeHooks(Json root) {
    if (!root.is_object()) return root;
    const auto hooksIt = root.find("hooks");
    if (hooksIt == root.end() || !hooksIt->is_object() || hooksIt->empty()) return root;
    Json hooks = Json::object();
    for (auto& [event, groups] : hooksIt->items()) {
        if (!groups.is_array()) {
            hooks[event] = groups;
            continue;
        }
        Json kept = Json::array();
        for (const auto& group : groups) {
            const auto entries = group.is_object() ? group.find("hooks") : group.end();
            if (!group.is_object() || entries == group.end() || !entries->is_array() || entries->empty()) {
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
        if (!kept.empty() || groups.empty()) hooks[event] = std::move(kept);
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
        const std::int64_t timeout = timeoutFor(e.name, config);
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
    bool found = false;
    forEachHookEntry(root, [&found](const std::string&, const Json& entry) {
        if (isOurEntry(entry)) found = true;
        return !found;
    });
    return found;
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

namespace {
Json disconnectedClaude(Json root) {
    return unwrapStatusLine(removeHooks(std::move(root)));
}

// Any command of ours will do: removal finds it by the marker alone.
Json reconnected(Json root, AgentTool tool) {
    return installHooks(std::move(root), tool, Config{std::string(marker), {}, 0});
}
}  // namespace

void disconnectClaude(const fs::path& configDirectory) {
    const auto url = claudeSettingsURL(configDirectory);
    if (!fileExists(url)) return;
    update(url, disconnectedClaude,
           [](Json root) { return disconnectedClaude(reconnected(std::move(root), AgentTool::claudeCode)); });
}

fs::path connectCodex(const fs::path& codexHome, const Config& config) {
    return update(codexHooksURL(codexHome),
                  [&](Json root) { return installHooks(std::move(root), AgentTool::codex, config); });
}

void disconnectCodex(const fs::path& codexHome) {
    const auto url = codexHooksURL(codexHome);
    if (!fileExists(url)) return;
    update(
        url, [](Json root) { return removeHooks(std::move(root)); },
        [](Json root) { return removeHooks(reconnected(std::move(root), AgentTool::codex)); });
}

bool isClaudeConnected(const fs::path& configDirectory) {
    return installation(claudeSettingsURL(configDirectory), AgentTool::claudeCode).connected;
}

bool isCodexConnected(const fs::path& codexHome) {
    return installation(codexHooksURL(codexHome), AgentTool::codex).connected;
}

Installation claudeInstallation(const fs::path& configDirectory) {
    return installation(claudeSettingsURL(configDirectory), AgentTool::claudeCode);
}

Installation codexInstallation(const fs::path& codexHome) {
    return installation(codexHooksURL(codexHome), AgentTool::codex);
}

std::optional<std::string> firstWord(std::string_view command) {
    std::size_t i = command.find_first_not_of(" \t\n");
    if (i == std::string_view::npos) return std::nullopt;
    if (command[i] == '~') return std::nullopt;
    std::string word;
    while (i < command.size()) {
        const char c = command[i];
        if (c == ' ' || c == '\t' || c == '\n') break;
        if (c == '\'') {
            const auto end = command.find('\'', i + 1);
            if (end == std::string_view::npos) return std::nullopt;
            word.append(command.substr(i + 1, end - i - 1));
            i = end + 1;
        } else if (c == '"') {
            ++i;
            for (;; ++i) {
                if (i >= command.size()) return std::nullopt;
                const char d = command[i];
                if (d == '"') break;
                if (d == '$' || d == '`') return std::nullopt;
                if (d == '\\' && i + 1 < command.size() &&
                    std::string_view("$`\"\\\n").find(command[i + 1]) != std::string_view::npos)
                    ++i;
                word += command[i];
            }
            ++i;
        } else if (c == '\\') {
            if (i + 1 >= command.size()) return std::nullopt;
            word += command[i + 1];
            i += 2;
        } else if (c == '$' || c == '`' || c == ';' || c == '&' || c == '|' || c == '<' || c == '>' || c == '(' ||
                   c == ')') {
            return std::nullopt;
        } else {
            word += c;
            ++i;
        }
    }
    if (word.empty()) return std::nullopt;
    return word;
}

std::vector<std::string> installedPrograms(const Json& root) {
    std::vector<std::string> out;
    const auto add = [&out](const Json& command) {
        if (!containsMarker(command)) return;
        const auto program = firstWord(command.get_ref<const std::string&>());
        if (program && std::find(out.begin(), out.end(), *program) == out.end()) out.push_back(*program);
    };
    if (!root.is_object()) return out;
    forEachHookEntry(root, [&add](const std::string&, const Json& entry) {
        if (entry.is_object())
            if (const auto c = entry.find("command"); c != entry.end()) add(*c);
        return true;
    });
    if (const auto line = root.find("statusLine"); line != root.end() && line->is_object())
        if (const auto c = line->find("command"); c != line->end()) add(*c);
    return out;
}

}  // namespace tarnwick::HookInstaller
