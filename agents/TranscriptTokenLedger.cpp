#include "TranscriptTokenLedger.h"

#include <simdjson.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "AgentFiles.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOutputKey = "\"output_tokens\"";
// Reads go in pieces of this size so that a pass never holds more than one
// piece plus the line it is in.
constexpr std::size_t kChunkBytes = 4 << 20;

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
        const Date modified =
            Date{} + std::chrono::duration_cast<Date::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                std::chrono::nanoseconds(st.st_mtim.tv_nsec));
        if (modified >= since) candidates.push_back({path, modified, static_cast<std::uint64_t>(st.st_size)});
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.modified < b.modified; });

    std::uint64_t remaining = budgetBytes;
    bool cut = false;
    std::vector<char> buffer;
    for (const auto& c : candidates) {
        if (cut || remaining < 1) break;
        FileState& state = offsets_[c.path];
        if (c.size <= state.offset) continue;
        const std::uint64_t pending = c.size - state.offset;
        const auto h = AgentFileHandle::openRegular(c.path);
        if (!h) continue;
        const std::uint64_t allowed = std::min(pending, remaining);
        const bool fullBudget = remaining == budgetBytes;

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
            held = bytes.size() - consumed;
            if (consumed > 0 && held > 0) std::memmove(buffer.data(), buffer.data() + consumed, held);
            state.offset += consumed;
            remaining -= consumed;
        }
        const std::size_t lineSize = held;
        if (failed || lineSize == 0) continue;
        if (allowed < pending) {
            // The budget cut a line. One longer than a whole budget can never
            // be read whole: pass over it to its end. Any other is left for
            // the next pass, which starts with it.
            if (fullBudget && lineSize == allowed) {
                state.offset += lineSize;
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
