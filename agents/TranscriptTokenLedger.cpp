#include "TranscriptTokenLedger.h"

#include <dirent.h>
#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "AgentFiles.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOutputKey = "\"output_tokens\"";
// Reads go in pieces of this size so that a pass never holds more than one
// piece plus the line it is in.
constexpr std::size_t kChunkBytes = 4 << 20;
// Enough of the lines before a position to tell them from any others: a
// few lines, with their ids and times.
constexpr std::size_t kMarkBytes = 4096;

bool contains(std::string_view hay, std::string_view needle) {
    return ::memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
}

}  // namespace

struct TranscriptTokenLedger::LineParser::Impl {
    simdjson::ondemand::parser parser;
    std::string scratch;
};
TranscriptTokenLedger::LineParser::LineParser() = default;
TranscriptTokenLedger::LineParser::~LineParser() = default;
TranscriptTokenLedger::LineParser::LineParser(LineParser&&) noexcept = default;
TranscriptTokenLedger::LineParser& TranscriptTokenLedger::LineParser::operator=(LineParser&&) noexcept = default;
TranscriptTokenLedger::LineParser::Impl& TranscriptTokenLedger::LineParser::operator*() {
    if (!impl_) impl_ = std::make_unique<Impl>();
    return *impl_;
}

std::int64_t TranscriptTokenLedger::bucketIndex(Date date) {
    return static_cast<std::int64_t>(std::floor(unixSeconds(date) / bucketSeconds));
}

void TranscriptTokenLedger::remember(const std::string& id, Counted counted) {
    recentIDs_.push_back(id);
    recentCounts_.emplace(id, counted);
    if (recentIDs_.size() > kMaxRememberedIDs) {
        for (std::size_t i = 0; i < kForgetAtOnce; ++i) {
            recentCounts_.erase(recentIDs_.front());
            recentIDs_.pop_front();
        }
    }
}

void TranscriptTokenLedger::ingestLine(std::string_view line) {
    if (!contains(line, kOutputKey)) return;
    // Assistant lines are a tenth of the bytes and nearly all of the parsing:
    // they are read on demand, taking only the keys we need.
    auto& [parser, scratch] = *lineParser_;
    scratch.assign(line);
    scratch.reserve(line.size() + simdjson::SIMDJSON_PADDING);
    namespace od = simdjson::ondemand;
    od::document doc;
    if (parser.iterate(simdjson::padded_string_view(scratch.data(), line.size(), scratch.capacity())).get(doc)) return;
    od::object root;
    if (doc.get_object().get(root)) return;
    std::string_view type;
    if (root.find_field_unordered("type").get_string().get(type) || type != "assistant") return;
    od::object message;
    if (root.find_field_unordered("message").get_object().get(message)) return;
    std::optional<std::string> id;
    {
        std::string_view idText;
        if (!message.find_field_unordered("id").get_string().get(idText)) id = std::string(idText);
    }
    od::object usage;
    if (message.find_field_unordered("usage").get_object().get(usage)) return;
    double n[4] = {0, 0, 0, 0};
    static constexpr std::string_view kKeys[4] = {"input_tokens", "cache_creation_input_tokens",
                                                  "cache_read_input_tokens", "output_tokens"};
    for (int i = 0; i < 4; ++i) {
        od::value v;
        if (usage.find_field_unordered(kKeys[i]).get(v)) continue;
        od::json_type t{};
        if (v.type().get(t)) return;
        if (t == od::json_type::number) {
            if (v.get_double().get(n[i])) return;
        } else if (t == od::json_type::boolean) {
            bool b = false;
            if (v.get_bool().get(b)) return;
            n[i] = b ? 1 : 0;
        }
    }
    std::string_view stamp;
    if (root.find_field_unordered("timestamp").get_string().get(stamp)) return;
    const auto date = parseAgentDate(stamp);
    if (!date) return;

    const double weighted =
        n[0] * weights.input + n[1] * weights.cacheWrite + n[2] * weights.cacheRead + n[3] * weights.output;
    const std::int64_t bucket = bucketIndex(*date);

    if (id) {
        const std::string& key = *id;
        if (const auto seen = recentCounts_.find(key); seen != recentCounts_.end()) {
            // A later streaming copy of the same message: only what it adds.
            if (weighted > seen->second.weighted) {
                buckets[seen->second.bucket] += weighted - seen->second.weighted;
                seen->second.weighted = weighted;
            }
            return;
        }
        remember(key, {bucket, std::max(weighted, 0.0)});
    }
    if (!(weighted > 0)) return;
    buckets[bucket] += weighted;
}

void TranscriptTokenLedger::ingest(std::string_view bytes) {
    // Only lines holding the output key can count: find those without
    // splitting every line.
    std::size_t from = 0;
    while (from < bytes.size()) {
        const void* hit = ::memmem(bytes.data() + from, bytes.size() - from, kOutputKey.data(), kOutputKey.size());
        if (!hit) return;
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - bytes.data());
        const void* before = at > from ? ::memrchr(bytes.data() + from, '\n', at - from) : nullptr;
        const std::size_t start =
            before ? static_cast<std::size_t>(static_cast<const char*>(before) - bytes.data()) + 1 : from;
        const void* after = ::memchr(bytes.data() + at, '\n', bytes.size() - at);
        const std::size_t end =
            after ? static_cast<std::size_t>(static_cast<const char*>(after) - bytes.data()) : bytes.size();
        ingestLine(bytes.substr(start, end - start));
        from = end + 1;
    }
}

// One pass over the projects folder: the files worth a look, and what the
// pass could not see for sure.
struct TranscriptTokenLedger::Walk {
    struct Candidate {
        FileID id;
        std::string path;
        std::int64_t modifiedNs;
        std::uint64_t size;
    };
    std::vector<Candidate> candidates;
    std::unordered_set<FileID, FileIDHash> seen;
    // Folders that could not be listed (or not to their end) and files lost
    // between listing and stat: positions last seen there are kept.
    std::vector<std::string> unsureFolders;
    std::unordered_set<std::string> unsureFiles;

    bool isUnsure(const std::string& path) const {
        if (unsureFiles.count(path)) return true;
        for (const auto& folder : unsureFolders)
            if (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                path[folder.size()] == '/')
                return true;
        return false;
    }
};

namespace {

std::int64_t nanoseconds(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// FNV-1a of the `kMarkBytes` (or fewer, at the start) bytes before `offset`;
// absent when they cannot be read.
std::optional<std::uint64_t> markBefore(const AgentFileHandle& h, std::uint64_t offset) {
    char bytes[kMarkBytes];
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(offset, kMarkBytes));
    const auto got = h.readInto(offset - n, bytes, n);
    if (!got || *got != n) return std::nullopt;
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (std::size_t i = 0; i < n; ++i) hash = (hash ^ static_cast<unsigned char>(bytes[i])) * 0x100000001b3ULL;
    return hash;
}

bool endsWithJsonl(std::string_view name) {
    return name.size() > 6 && name.substr(name.size() - 6) == ".jsonl";
}

}  // namespace

bool TranscriptTokenLedger::update(const fs::path& configDirectory, Date since, Date now, std::uint64_t budgetBytes) {
    const std::string projects = (configDirectory / "projects").string();
    const std::int64_t sinceNs = std::chrono::duration_cast<std::chrono::nanoseconds>(since.time_since_epoch()).count();

    Walk walk;
    // Lists one folder and, depth first, the folders in it (symbolic links to
    // folders are not followed, so the walk cannot loop). False when the
    // folder could not be opened at all.
    std::function<bool(const std::string&, int, const char*)> list = [&](const std::string& folder, int parentFd,
                                                                         const char* nameInParent) -> bool {
        if (beforeListing) beforeListing(folder);
        const int fd = parentFd < 0 ? ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                    : ::openat(parentFd, nameInParent, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            walk.unsureFolders.push_back(folder);
            return false;
        }
        std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
        if (!dir) {
            ::close(fd);
            walk.unsureFolders.push_back(folder);
            return false;
        }
        for (;;) {
            errno = 0;
            const dirent* e = ::readdir(dir.get());
            if (!e) {
                // The listing ended early: what it did not reach is unknown.
                if (errno != 0) walk.unsureFolders.push_back(folder);
                break;
            }
            const std::string_view name(e->d_name);
            if (name.empty() || name[0] == '.') continue;
            unsigned char type = e->d_type;
            if (type == DT_UNKNOWN) {
                struct stat lst {};
                if (::fstatat(fd, e->d_name, &lst, AT_SYMLINK_NOFOLLOW) != 0) {
                    walk.unsureFiles.insert(folder + "/" + e->d_name);
                    continue;
                }
                type = S_ISDIR(lst.st_mode) ? DT_DIR : S_ISLNK(lst.st_mode) ? DT_LNK : DT_REG;
            }
            if (type == DT_DIR) {
                list(folder + "/" + e->d_name, fd, e->d_name);
                continue;
            }
            if (!endsWithJsonl(name)) continue;
            std::string path = folder + "/" + e->d_name;
            struct stat st {};
            // Symbolic links to files are followed; anything but a regular
            // file (a FIFO, a device, a loop) is never opened.
            if (::fstatat(fd, e->d_name, &st, 0) != 0) {
                walk.unsureFiles.insert(std::move(path));
                continue;
            }
            if (!S_ISREG(st.st_mode)) continue;
            const FileID id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
            // A file reached by two names (a link) is one file.
            if (!walk.seen.insert(id).second) continue;
            const std::int64_t modified = nanoseconds(st.st_mtim);
            const auto size = static_cast<std::uint64_t>(st.st_size);
            if (const auto known = files_.find(id); known != files_.end()) {
                FileState& state = known->second;
                state.missed = 0;
                if (state.path != path) state.path = path;
                // Unchanged since the last look: nothing to open.
                if (size == state.checkedSize && modified == state.modifiedNs) continue;
            }
            if (modified >= sinceNs) walk.candidates.push_back({id, std::move(path), modified, size});
        }
        return true;
    };
    if (!list(projects, -1, nullptr)) return true;

    std::stable_sort(walk.candidates.begin(), walk.candidates.end(),
                     [](const Walk::Candidate& a, const Walk::Candidate& b) { return a.modifiedNs < b.modifiedNs; });

    std::uint64_t remaining = budgetBytes;
    bool cut = false;
    std::vector<char> buffer;
    for (const auto& c : walk.candidates) {
        if (cut || remaining < 1) break;
        const auto h = AgentFileHandle::openRegular(c.path);
        if (!h) continue;
        struct stat st {};
        // Replaced since the walk: the next pass sees the new file.
        if (::fstat(h.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != c.id.device ||
            static_cast<std::uint64_t>(st.st_ino) != c.id.inode)
            continue;
        FileState& state = files_[c.id];
        state.path = c.path;
        if (state.offset > 0) {
            // Shrunk, or rewritten in place: its content is new from the start.
            bool rewritten = c.size < state.offset;
            // (A position whose bytes could not be read back is not checked.)
            if (!rewritten && state.mark) {
                const auto mark = markBefore(h, state.offset);
                if (!mark) continue;
                rewritten = *mark != *state.mark;
            }
            if (rewritten) {
                state = FileState{};
                state.path = c.path;
            }
        }
        if (c.size <= state.offset) {
            state.checkedSize = c.size;
            state.modifiedNs = c.modifiedNs;
            continue;
        }
        const std::uint64_t pending = c.size - state.offset;
        const std::uint64_t allowed = std::min(pending, remaining);
        const bool fullBudget = remaining == budgetBytes;

        const std::uint64_t startOffset = state.offset;
        const auto advance = [&state](std::size_t consumed) { state.offset += consumed; };

        // buffer[0, held) are the file's bytes from state.offset on: the line
        // being read, not yet complete.
        std::size_t held = 0;
        std::uint64_t readPos = state.offset;
        const std::uint64_t endPos = state.offset + allowed;
        bool failed = false;
        while (readPos < endPos) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, endPos - readPos));
            if (buffer.size() - held < want) buffer.resize(std::max(buffer.size() * 2, held + want));
            const auto got = h.readInto(readPos, buffer.data() + held, want);
            if (!got) {
                failed = true;
                break;
            }
            if (*got == 0) break;  // the file shrank since it was listed
            readPos += *got;
            const std::string_view bytes(buffer.data(), held + *got);
            std::size_t consumed = 0;
            if (state.insideLongLine) {
                const auto lf = bytes.find('\n', held);
                if (lf == std::string_view::npos) {
                    consumed = bytes.size();
                } else {
                    consumed = lf + 1;
                    state.insideLongLine = false;
                }
            }
            if (!state.insideLongLine) {
                const void* lastLF = ::memrchr(bytes.data() + held, '\n', *got);
                const std::size_t end =
                    lastLF ? static_cast<std::size_t>(static_cast<const char*>(lastLF) - bytes.data()) + 1 : 0;
                if (end > consumed) {
                    ingest(bytes.substr(consumed, end - consumed));
                    consumed = end;
                }
            }
            advance(consumed);
            held = bytes.size() - consumed;
            if (consumed > 0 && held > 0) std::memmove(buffer.data(), buffer.data() + consumed, held);
            remaining -= consumed;
        }
        if (!failed && readPos == endPos && allowed == pending) {
            state.checkedSize = c.size;
            state.modifiedNs = c.modifiedNs;
        }
        const std::size_t lineSize = held;
        if (!failed && lineSize > 0 && allowed < pending) {
            // The budget cut a line. One longer than a whole budget can never
            // be read whole: pass over it to its end. Any other is left for
            // the next pass, which starts with it.
            if (fullBudget && lineSize == allowed) {
                advance(lineSize);
                state.insideLongLine = true;
                remaining = 0;
            }
            cut = true;
        }
        // Otherwise a file that ends in an unfinished line is read once the
        // line is finished.
        if (state.offset != startOffset) state.mark = markBefore(h, state.offset);
    }

    const std::int64_t oldest = static_cast<std::int64_t>(std::floor((unixSeconds(now) - keep) / bucketSeconds));
    buckets.erase(buckets.begin(), buckets.lower_bound(oldest));
    // A file this walk did not see may only have moved behind it, or sit in
    // a folder it could not list: its position goes after a second miss.
    for (auto it = files_.begin(); it != files_.end();) {
        if (!walk.seen.count(it->first) && !walk.isUnsure(it->second.path) && ++it->second.missed >= 2)
            it = files_.erase(it);
        else
            ++it;
    }
    return !cut && remaining > 0;
}

double TranscriptTokenLedger::tokens(Date from, Date to) const {
    const std::int64_t lo = bucketIndex(from), hi = bucketIndex(to);
    if (hi <= lo) return 0;
    double sum = 0;
    for (auto it = buckets.lower_bound(lo); it != buckets.end() && it->first < hi; ++it) sum += it->second;
    return sum;
}

}  // namespace tarnwick
