#include "AgentProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <utility>

#include "UniqueFd.h"

namespace tarnwick {

namespace {

// Up to `capacity` bytes of a small kernel file; none when it cannot be read.
std::optional<std::string> readSmall(const std::string& path, std::size_t capacity) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::nullopt;
    std::string out(capacity, '\0');
    std::size_t got = 0;
    while (got < capacity) {
        const ssize_t n = ::read(fd.get(), out.data() + got, capacity - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

std::string processFile(const std::string& procRoot, std::int32_t pid, const char* name) {
    return procRoot + "/" + std::to_string(pid) + "/" + name;
}

// A decimal number filling the whole text.
template <class T>
std::optional<T> decimal(std::string_view text) {
    if (text.empty() || text.size() > 20) return std::nullopt;
    T value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const T digit = static_cast<T>(c - '0');
        if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
        value = static_cast<T>(value * 10 + digit);
    }
    return value;
}

std::string_view baseName(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

struct DirCloser {
    void operator()(DIR* d) const { (void)::closedir(d); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// Codex's name for its rollouts: a held file named otherwise is not looked
// at further.
bool mayBeRollout(std::string_view target) {
    const auto name = baseName(target);
    return name.starts_with("rollout-") && name.ends_with(".jsonl");
}

using FileKey = std::pair<dev_t, ino_t>;

// Which of `wanted` the process holds open, from its descriptor folder:
// nothing when it has ended meanwhile, none when it will not show them.
std::optional<std::vector<std::size_t>> heldBy(const std::string& fdFolder,
                                               const std::multimap<FileKey, std::size_t>& wanted) {
    std::vector<std::size_t> out;
    const UniqueDir dir(::opendir(fdFolder.c_str()));
    if (!dir) {
        if (errno == ENOENT || errno == ESRCH) return out;
        return std::nullopt;
    }
    const int dfd = ::dirfd(dir.get());
    char target[4096];
    while (const dirent* e = ::readdir(dir.get())) {
        if (e->d_name[0] == '.') continue;
        // The link's text is cheap to read; only a rollout's name is worth
        // a look at the file itself.
        const ssize_t n = ::readlinkat(dfd, e->d_name, target, sizeof target);
        if (n <= 0 || !mayBeRollout(std::string_view(target, static_cast<std::size_t>(n)))) continue;
        struct stat st {};
        if (::fstatat(dfd, e->d_name, &st, 0) != 0) continue;
        const auto [first, last] = wanted.equal_range({st.st_dev, st.st_ino});
        for (auto it = first; it != last; ++it) out.push_back(it->second);
    }
    return out;
}

}  // namespace

namespace AgentProcesses {

std::optional<Stat> readStat(std::int32_t pid, const std::string& procRoot) {
    if (pid <= 0 || pid > AgentProcess::kMaxPid) return std::nullopt;
    // The line is some 300 bytes; the name (up to 15 bytes) may hold any
    // byte but a NUL, blanks and parentheses too, so it ends at the last ")".
    const auto text = readSmall(processFile(procRoot, pid, "stat"), 1024);
    if (!text) return std::nullopt;
    const std::string_view line(*text);
    const auto open = line.find(" (");
    const auto close = line.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2) return std::nullopt;
    if (decimal<std::int32_t>(line.substr(0, open)) != pid) return std::nullopt;
    Stat s;
    s.name = std::string(line.substr(open + 2, close - open - 2));
    // From field 3 (the state) on, one blank between fields.
    std::string_view rest = line.substr(close + 1);
    std::string_view fields[20];
    int count = 0;
    while (count < 20) {
        if (!rest.starts_with(' ')) return std::nullopt;
        rest.remove_prefix(1);
        const auto end = rest.find_first_of(" \n");
        fields[count++] = rest.substr(0, end);
        if (end == std::string_view::npos) {
            rest = {};
            break;
        }
        rest.remove_prefix(end);
    }
    if (count < 20 || fields[0].size() != 1) return std::nullopt;
    s.state = fields[0][0];
    const auto parent = decimal<std::int32_t>(fields[1]);
    const auto start = decimal<std::uint64_t>(fields[19]);  // field 22
    if (!parent || !start) return std::nullopt;
    s.parent = *parent;
    s.startTime = *start;
    return s;
}

bool isCodex(std::string_view name, std::string_view commandLine) {
    if (name == "codex") return true;
    // The platform packages' program, named for its target ("codex-x86_64-
    // unknown-linux-musl"); the kernel keeps 15 bytes of the name.
    for (const std::string_view target : {"codex-x86_64-", "codex-aarch64-"})
        if (name.starts_with(target)) return true;
    if (name != "node" && name != "nodejs") return false;
    // node [options] <script> …: the script that starts the native program.
    std::string_view rest = commandLine;
    bool first = true;
    while (!rest.empty()) {
        const auto end = rest.find('\0');
        const std::string_view arg = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (std::exchange(first, false) || arg.starts_with('-')) continue;
        const auto script = baseName(arg);
        return script == "codex" || script == "codex.js";
    }
    return false;
}

namespace {

bool isCodexProcess(std::int32_t pid, const Stat& stat, const std::string& procRoot) {
    // Only a node process needs its command line read.
    std::string commandLine;
    if (stat.name == "node" || stat.name == "nodejs")
        commandLine = readSmall(processFile(procRoot, pid, "cmdline"), 4096).value_or("");
    return isCodex(stat.name, commandLine);
}

}  // namespace

std::optional<AgentProcess> findCodex(std::int32_t from, const std::string& procRoot) {
    std::int32_t pid = from;
    for (int hop = 0; hop < kMaxHops && pid > 1; ++hop) {
        const auto stat = readStat(pid, procRoot);
        if (!stat) return std::nullopt;
        if (isCodexProcess(pid, *stat, procRoot)) return AgentProcess{pid, stat->startTime};
        pid = stat->parent;
    }
    return std::nullopt;
}

bool isRunning(const AgentProcess& process, const std::string& procRoot) {
    const auto stat = readStat(process.pid, procRoot);
    return stat && stat->startTime == process.startTime && stat->state != 'Z' && stat->state != 'X';
}

Date bootedAt() {
    timespec wall{}, sinceBoot{};
    (void)::clock_gettime(CLOCK_REALTIME, &wall);
    (void)::clock_gettime(CLOCK_BOOTTIME, &sinceBoot);
    const auto span = [](const timespec& t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    return Date{} + std::chrono::duration_cast<Date::duration>(span(wall) - span(sinceBoot));
}

namespace {

std::uint64_t ticksPerSecond() {
    static const auto tps = static_cast<std::uint64_t>(std::max(1L, ::sysconf(_SC_CLK_TCK)));
    return tps;
}

}  // namespace

std::chrono::nanoseconds startedSinceBoot(const AgentProcess& process) {
    const auto tps = ticksPerSecond();
    const auto whole = std::chrono::seconds(process.startTime / tps);
    const auto part = std::chrono::nanoseconds((process.startTime % tps) * 1'000'000'000 / tps);
    return whole + part;
}

std::chrono::nanoseconds tickLength() {
    return std::chrono::nanoseconds(1'000'000'000 / ticksPerSecond());
}

Date startedAt(const AgentProcess& process, Date booted) {
    return booted + std::chrono::duration_cast<Date::duration>(startedSinceBoot(process));
}

namespace {

// Whether the process runs as this user, from its status file: only this
// user's Codex writes this user's rollouts. Taken as so when unreadable.
bool isOurs(std::int32_t pid, const std::string& procRoot) {
    const auto text = readSmall(processFile(procRoot, pid, "status"), 4096);
    if (!text) return true;
    const auto at = text->find("\nUid:\t");
    if (at == std::string::npos) return true;
    const std::string_view rest = std::string_view(*text).substr(at + 6);
    const auto real = decimal<std::uint32_t>(rest.substr(0, rest.find_first_of("\t\n")));
    return !real || *real == ::getuid();
}

}  // namespace

std::vector<Holders> codexHolding(const std::vector<std::filesystem::path>& files, const std::string& procRoot) {
    std::vector<Holders> out(files.size(), std::vector<AgentProcess>{});
    std::multimap<FileKey, std::size_t> wanted;
    std::vector<std::optional<Date>> written(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        struct stat st {};
        if (::stat(files[i].c_str(), &st) != 0) continue;
        wanted.emplace(FileKey{st.st_dev, st.st_ino}, i);
        written[i] = Date{} + std::chrono::duration_cast<Date::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                         std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    }
    const UniqueDir dir(::opendir(procRoot.c_str()));
    if (!dir) return std::vector<Holders>(files.size());
    if (wanted.empty()) return out;
    // The earliest start of a Codex of ours that hides its open files.
    std::optional<std::uint64_t> hiddenSince;
    while (const dirent* e = ::readdir(dir.get())) {
        const auto pid = decimal<std::int32_t>(e->d_name);
        if (!pid) continue;
        const auto info = readStat(*pid, procRoot);
        // A zombie holds nothing any more.
        if (!info || info->state == 'Z' || info->state == 'X') continue;
        if (!isCodexProcess(*pid, *info, procRoot)) continue;
        const auto held = heldBy(processFile(procRoot, *pid, "fd"), wanted);
        if (!held) {
            if (isOurs(*pid, procRoot)) hiddenSince = std::min(hiddenSince.value_or(info->startTime), info->startTime);
            continue;
        }
        for (const std::size_t i : *held) out[i]->push_back(AgentProcess{*pid, info->startTime});
    }
    if (!hiddenSince) return out;
    // A Codex writes its rollout while it runs: one last written before the
    // hidden one started is not its own. Held by a Codex that shows its
    // files, a rollout is that one's. A file's time comes from a clock that
    // lags by up to a tick, hence the leeway.
    const Date since =
        startedAt(AgentProcess{0, *hiddenSince}, bootedAt()) - std::chrono::duration_cast<Date::duration>(tickLength());
    for (std::size_t i = 0; i < files.size(); ++i)
        if (out[i]->empty() && written[i] && *written[i] >= since) out[i].reset();
    return out;
}

}  // namespace AgentProcesses

}  // namespace tarnwick

namespace tarnwick::cjson {

Json Codec<AgentProcess>::encode(const AgentProcess& p) {
    Json j = Json::object();
    put(j, "pid", static_cast<std::int64_t>(p.pid));
    put(j, "startTime", p.startTime);
    return j;
}

AgentProcess Codec<AgentProcess>::decode(const Json& j) {
    const auto pid = field<std::int64_t>(object(j), "pid");
    if (pid < 1 || pid > AgentProcess::kMaxPid) dataCorrupted("No process has this id.");
    return {static_cast<std::int32_t>(pid), field<std::uint64_t>(j, "startTime")};
}

}  // namespace tarnwick::cjson
