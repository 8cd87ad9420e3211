#include "TranscriptTokenLedger.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "AgentFiles.h"

namespace tarnwick {

namespace fs = std::filesystem;
using cjson::Json;

namespace {

constexpr std::string_view kOutputKey = "\"output_tokens\"";
// Reads go in pieces of this size so that a pass never holds more than one
// piece plus the line it is in.
constexpr std::size_t kChunkBytes = 4 << 20;

double count(const Json& usage, const char* key) {
    const auto it = usage.find(key);
    if (it == usage.end()) return 0;
    if (it->is_number()) return it->get<double>();
    if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
    return 0;
}

bool contains(std::string_view hay, std::string_view needle) {
    return ::memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
}

}  // namespace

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
    const auto root = parseAgentObject(line);
    if (!root) return;
    const auto type = root->find("type");
    if (type == root->end() || !type->is_string() || type->get_ref<const std::string&>() != "assistant") return;
    const auto message = root->find("message");
    if (message == root->end() || !message->is_object()) return;
    const auto usage = message->find("usage");
    if (usage == message->end() || !usage->is_object()) return;
    const auto stamp = root->find("timestamp");
    if (stamp == root->end() || !stamp->is_string()) return;
    const auto date = parseAgentDate(stamp->get_ref<const std::string&>());
    if (!date) return;

    const double weighted = count(*usage, "input_tokens") * weights.input +
                            count(*usage, "cache_creation_input_tokens") * weights.cacheWrite +
                            count(*usage, "cache_read_input_tokens") * weights.cacheRead +
                            count(*usage, "output_tokens") * weights.output;
    const std::int64_t bucket = bucketIndex(*date);

    const auto id = message->find("id");
    if (id != message->end() && id->is_string()) {
        const std::string& key = id->get_ref<const std::string&>();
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
        const std::size_t start = before ? static_cast<std::size_t>(static_cast<const char*>(before) - bytes.data()) + 1 : from;
        const void* after = ::memchr(bytes.data() + at, '\n', bytes.size() - at);
        const std::size_t end = after ? static_cast<std::size_t>(static_cast<const char*>(after) - bytes.data()) : bytes.size();
        ingestLine(bytes.substr(start, end - start));
        from = end + 1;
    }
}

bool TranscriptTokenLedger::update(const fs::path& configDirectory, Date since, Date now, std::uint64_t budgetBytes) {
    struct Candidate {
        std::string path;
        Date modified;
        std::uint64_t size;
    };
    const fs::path projects = configDirectory / "projects";
    std::error_code ec;
    fs::recursive_directory_iterator it(projects, fs::directory_options::skip_permission_denied, ec);
    if (ec) return true;

    std::vector<Candidate> candidates;
    std::map<std::string, bool> seen;
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        const std::string name = p.filename().string();
        if (!name.empty() && name[0] == '.') {
            if (it->is_directory(ec)) it.disable_recursion_pending();
            continue;
        }
        if (p.extension() != ".jsonl") continue;
        const std::string path = p.string();
        seen[path] = true;
        struct stat st {};
        // Symbolic links are followed; anything but a regular file (a FIFO, a
        // device, a loop) is never opened.
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const Date modified = Date{} + std::chrono::duration_cast<Date::duration>(
                                           std::chrono::seconds(st.st_mtim.tv_sec) +
                                           std::chrono::nanoseconds(st.st_mtim.tv_nsec));
        if (modified >= since) candidates.push_back({path, modified, static_cast<std::uint64_t>(st.st_size)});
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.modified < b.modified; });

    std::uint64_t remaining = budgetBytes;
    bool cut = false;
    for (const auto& c : candidates) {
        if (cut || remaining < 1) break;
        FileState& state = offsets_[c.path];
        if (c.size <= state.offset) continue;
        const std::uint64_t pending = c.size - state.offset;
        const auto h = AgentFileHandle::openRegular(c.path);
        if (!h) continue;
        const std::uint64_t allowed = std::min(pending, remaining);
        const bool fullBudget = remaining == budgetBytes;

        std::string line;  // bytes of the line being read, from `state.offset` on
        std::uint64_t readPos = state.offset;
        const std::uint64_t endPos = state.offset + allowed;
        bool failed = false;
        while (readPos < endPos) {
            auto data = h.readAt(readPos, static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, endPos - readPos)));
            if (!data) {
                failed = true;
                break;
            }
            if (data->empty()) break;  // the file shrank since it was listed
            readPos += data->size();
            line += *data;
            std::size_t consumed = 0;
            if (state.insideLongLine) {
                const auto lf = line.find('\n');
                if (lf == std::string::npos) {
                    consumed = line.size();
                } else {
                    consumed = lf + 1;
                    state.insideLongLine = false;
                }
            }
            const auto last = line.rfind('\n');
            if (!state.insideLongLine && last != std::string::npos && last + 1 > consumed) {
                ingest(std::string_view(line).substr(consumed, last + 1 - consumed));
                consumed = last + 1;
            }
            line.erase(0, consumed);
            state.offset += consumed;
            remaining -= consumed;
        }
        if (failed || line.empty()) continue;
        if (allowed < pending) {
            // The budget cut a line. One longer than a whole budget can never
            // be read whole: pass over it to its end. Any other is left for
            // the next pass, which starts with it.
            if (fullBudget && line.size() == allowed) {
                state.offset += line.size();
                state.insideLongLine = true;
                remaining = 0;
            }
            cut = true;
        }
        // Otherwise the file ends in an unfinished line: read once it is finished.
    }

    const std::int64_t oldest = static_cast<std::int64_t>(std::floor((unixSeconds(now) - keep) / bucketSeconds));
    buckets.erase(buckets.begin(), buckets.lower_bound(oldest));
    std::erase_if(offsets_, [&](const auto& entry) { return !seen.count(entry.first); });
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
