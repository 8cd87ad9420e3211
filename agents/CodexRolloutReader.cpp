#include "CodexRolloutReader.h"

#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <set>

namespace tarnwick::CodexLocalData {

namespace fs = std::filesystem;
using cjson::Json;

namespace {

constexpr std::size_t kChunkBytes = 1u << 20;
// Enough of the bytes before the offset to tell the same file rewritten.
constexpr std::uint64_t kMarkBytes = 64;

using agent_json::date;
using agent_json::member;
using agent_json::text;

bool contains(std::string_view line, std::string_view word) {
    return ::memmem(line.data(), line.size(), word.data(), word.size()) != nullptr;
}

bool isTurnMarker(const std::string& event) {
    return event == "task_started" || event == "task_complete" || event == "turn_aborted";
}

// Codex writes each record's time first: a line not worth parsing still
// tells when it was written.
std::optional<Date> leadingTime(std::string_view line) {
    constexpr std::string_view key = R"("timestamp":")";
    const auto at = line.substr(0, 64).find(key);
    if (at == std::string_view::npos) return std::nullopt;
    const auto rest = line.substr(at + key.size(), 64);
    const auto quote = rest.find('"');
    if (quote == std::string_view::npos) return std::nullopt;
    return parseAgentDate(rest.substr(0, quote));
}

// Which records a pass looks at. Codex writes the names of record kinds as
// plain text, so a line without one cannot be that record: only lines that
// may hold something wanted are parsed.
enum class Scope {
    // The small records: turn markers, turn context, token counts, the
    // session's own record, and every line's time.
    small,
    // Tool calls and their outputs only.
    calls,
    all,
};

bool mayHold(std::string_view line, Scope scope) {
    const bool small = contains(line, "task_started") || contains(line, "task_complete") ||
                       contains(line, "turn_aborted") || contains(line, "turn_context") ||
                       contains(line, "token_count") || contains(line, "session_meta");
    const bool call = contains(line, "_call");
    switch (scope) {
        case Scope::small:
            return small;
        case Scope::calls:
            return call;
        case Scope::all:
            return small || call;
    }
    return false;
}

}  // namespace

// What the lines read so far say, in the order Codex wrote them.
struct Fold {
    Rollout r;
    std::optional<std::string> metaCwd, turnCwd;
    // The latest token count that gave limits; they are judged stale or not
    // when the summary is taken.
    std::optional<Json> rateLimits;
    std::optional<Date> rateLimitsAt;

    void meta(const Json& record) { takeSessionMeta(record, r, metaCwd); }

    // True when the record is a turn marker.
    bool apply(const Json& record, Date now, Scope scope) {
        const auto ts = date(record, "timestamp");
        if (scope != Scope::calls && ts) r.lastEventAt = ts;
        const auto type = text(record, "type");
        if (!type) return false;
        const Json& payload = payloadOf(record);
        if (*type == "response_item") {
            if (scope != Scope::small) call(payload, ts);
            return false;
        }
        if (scope == Scope::calls) return false;
        if (*type == "session_meta") {
            meta(record);
        } else if (*type == "turn_context") {
            if (auto m = text(payload, "model")) r.model = std::move(m);
            if (auto c = text(payload, "cwd")) turnCwd = std::move(c);
        } else if (*type == "event_msg") {
            const auto event = text(payload, "type");
            if (!event) return false;
            if (isTurnMarker(*event)) {
                r.turnKnown = true;
                r.turnInProgress = *event == "task_started";
                r.turnEndedAt = r.turnInProgress ? std::nullopt : ts;
                r.turnStartedAt = r.turnInProgress ? ts : std::nullopt;
                r.turnAborted = *event == "turn_aborted";
                r.calls.clear();
                r.lastCallOutputAt.reset();
                return true;
            }
            if (*event == "token_count") {
                const Json* limits = member(payload, "rate_limits");
                if (!usageFromRateLimits(limits, ts, now).empty()) {
                    rateLimits = *limits;
                    rateLimitsAt = ts;
                }
            }
        }
        return false;
    }

    void call(const Json& payload, std::optional<Date> ts) {
        // Between turns nothing is asked.
        if (r.turnKnown && !r.turnInProgress) return;
        const auto item = text(payload, "type");
        auto id = text(payload, "call_id");
        if (!item || !id) return;
        const auto found = std::find_if(r.calls.begin(), r.calls.end(), [&](const ToolCall& c) { return c.id == *id; });
        if (*item == "function_call" || *item == "custom_tool_call") {
            if (found != r.calls.end()) return;
            r.calls.push_back({std::move(*id), ts, std::nullopt, callCommand(payload)});
            boundCalls(r.calls);
        } else if (*item == "function_call_output" || *item == "custom_tool_call_output") {
            if (found != r.calls.end() && !found->outputAt) found->outputAt = ts;
            if (ts) r.lastCallOutputAt = ts;
        }
    }

    Rollout summary(Date now) const {
        Rollout out = r;
        out.cwd = turnCwd ? turnCwd : metaCwd;
        if (rateLimits) out.usage = usageFromRateLimits(&*rateLimits, rateLimitsAt, now);
        out.callAwaitsOutput =
            (!r.turnKnown || r.turnInProgress) &&
            std::any_of(r.calls.begin(), r.calls.end(), [](const ToolCall& c) { return !c.outputAt; });
        return out;
    }

    // Applies one line of the file.
    bool take(std::string_view line, Date now, Scope scope) {
        if (mayHold(line, scope)) {
            if (auto record = parseAgentObject(line)) return apply(*record, now, scope);
        } else if (scope != Scope::calls) {
            if (const auto t = leadingTime(line)) r.lastEventAt = t;
        }
        return false;
    }
};

struct RolloutReader::Entry {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // Just past the last complete line read (or inside a line too long to read).
    std::uint64_t offset = 0;
    bool insideLongLine = false;
    // The bytes before `offset` as they were read.
    std::string mark;
    Fold fold;
};

namespace {

struct Walked {
    std::uint64_t end = 0;
    bool insideLongLine = false;
};

// Hands each complete, non-empty line of [from, to) to `each` with the offset
// just past it, reading a chunk at a time. A line longer than kMaxLineBytes is
// passed over; a line not ended by `to` is left for later. Absent on a read error.
std::optional<Walked> walkLines(const AgentFileHandle& h, std::uint64_t from, std::uint64_t to, bool insideLongLine,
                                const std::function<void(std::string_view, std::uint64_t)>& each) {
    std::string buf;
    std::uint64_t bufStart = from;
    std::uint64_t pos = from;
    std::uint64_t done = from;
    bool skipping = insideLongLine;
    while (pos < to) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, to - pos));
        const std::size_t old = buf.size();
        buf.resize(old + want);
        const auto n = h.readInto(pos, buf.data() + old, want);
        if (!n) return std::nullopt;
        buf.resize(old + *n);
        // The file shrank under us: what was read stands.
        if (*n == 0) break;
        pos += *n;
        std::size_t start = 0;
        for (;;) {
            const auto lf = buf.find('\n', start);
            if (lf == std::string::npos) break;
            if (!skipping && lf > start && lf - start <= RolloutReader::kMaxLineBytes)
                each(std::string_view(buf).substr(start, lf - start), bufStart + lf + 1);
            skipping = false;
            start = lf + 1;
            done = bufStart + start;
        }
        buf.erase(0, start);
        bufStart += start;
        if (buf.size() > RolloutReader::kMaxLineBytes) {
            skipping = true;
            bufStart += buf.size();
            buf.clear();
        }
    }
    if (skipping) return Walked{pos, true};
    return Walked{done, false};
}

std::optional<std::string> markBefore(const AgentFileHandle& h, std::uint64_t offset) {
    const std::uint64_t n = std::min(offset, kMarkBytes);
    return h.readAt(offset - n, static_cast<std::size_t>(n));
}

}  // namespace

RolloutReader::RolloutReader(std::uint64_t firstReadBytes) : firstReadBytes_(firstReadBytes) {}
RolloutReader::~RolloutReader() = default;
RolloutReader::RolloutReader(RolloutReader&&) noexcept = default;
RolloutReader& RolloutReader::operator=(RolloutReader&&) noexcept = default;

std::vector<Rollout> RolloutReader::read(const std::vector<fs::path>& files, Date now) {
    std::vector<Rollout> out;
    out.reserve(files.size());
    keepOnly(files);
    for (const auto& f : files)
        if (auto r = read(f, now)) out.push_back(std::move(*r));
    return out;
}

void RolloutReader::keepOnly(const std::vector<fs::path>& files) {
    const std::set<fs::path> listed(files.begin(), files.end());
    std::erase_if(files_, [&](const auto& entry) { return !listed.contains(entry.first); });
}

std::optional<Rollout> RolloutReader::read(const fs::path& file, Date now) {
    std::uint64_t size = 0;
    const auto h = AgentFileHandle::openRegular(file.string(), &size);
    struct stat st {};
    if (!h || ::fstat(h.get(), &st) != 0) {
        files_.erase(file);
        return std::nullopt;
    }
    auto& slot = files_[file];
    const bool same = slot && slot->device == st.st_dev && slot->inode == st.st_ino && size >= slot->offset &&
                      markBefore(h, slot->offset) == slot->mark;
    std::optional<Walked> walked;
    if (same) {
        Fold& fold = slot->fold;
        walked = walkLines(h, slot->offset, std::min(size, slot->offset + kAppendBudgetBytes), slot->insideLongLine,
                           [&](std::string_view line, std::uint64_t) { (void)fold.take(line, now, Scope::all); });
    } else {
        slot = std::make_unique<Entry>();
        slot->device = st.st_dev;
        slot->inode = st.st_ino;
        Fold& fold = slot->fold;
        const std::uint64_t start = size > firstReadBytes_ ? size - firstReadBytes_ : 0;
        // Read from the start, no marker means no turn has begun; from
        // further on, that no marker lies within reach.
        fold.r.turnKnown = start == 0;
        bool cut = false;
        if (start > 0) {
            // The session's own record is the first line.
            if (const auto head = h.readAt(0, kHeadBytes)) {
                if (auto record = parseAgentObject(std::string_view(*head).substr(0, head->find('\n'))))
                    fold.meta(*record);
            }
            // Unless a line ends just before it, the read begins inside one.
            const auto before = h.readAt(start - 1, 1);
            cut = !before || *before != "\n";
        }
        // The turn's markers first, then the calls after the last of them:
        // only the turn in progress has its calls parsed.
        std::uint64_t turnFrom = start;
        walked = walkLines(h, start, size, cut, [&](std::string_view line, std::uint64_t end) {
            if (fold.take(line, now, Scope::small)) turnFrom = end;
        });
        // Without a marker every call read may belong to the turn.
        if (walked && (!fold.r.turnKnown || fold.r.turnInProgress) && turnFrom < walked->end) {
            const auto calls =
                walkLines(h, turnFrom, walked->end, turnFrom == start && cut,
                          [&](std::string_view line, std::uint64_t) { (void)fold.take(line, now, Scope::calls); });
            if (!calls) walked.reset();
        }
    }
    const auto mark = walked ? markBefore(h, walked->end) : std::nullopt;
    if (!mark) {
        // Read again from the start next time: what was taken up to the
        // error cannot be told from what was not.
        files_.erase(file);
        return std::nullopt;
    }
    slot->offset = walked->end;
    slot->insideLongLine = walked->insideLongLine;
    slot->mark = *mark;
    Rollout rollout = slot->fold.summary(now);
    const Date modified =
        Date{} + std::chrono::duration_cast<Date::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                            std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    rollout.lastEventAt = std::max(rollout.lastEventAt.value_or(modified), modified);
    return rollout;
}

}  // namespace tarnwick::CodexLocalData
