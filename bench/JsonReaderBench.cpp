// The companion JSON text side (cjson::read and cjson::write) against the two
// libraries it is measured by, all building the same nlohmann::json tree from
// the same bytes in one run:
//   - nlohmann's own parser, through its SAX interface with the nesting bound
//     the companion rules need, and its compact dump;
//   - simdjson's DOM parser alone (one parser kept across messages, as a
//     session's thread does), converted into the nlohmann tree the codecs read.
// cjson::read is simdjson plus the checks that keep nlohmann's set of accepted
// texts, so "ours" over bare simdjson is what those checks cost. The texts are
// whole envelopes: the link session's 16 KiB and 1 KiB lock messages, a large
// status (many small members) and an agent event whose 16 KiB of output has
// non-ASCII text, quotes and newlines. Prints each library's time over ours:
// above 1 means ours is faster.

#include <simdjson.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "BenchRatio.h"
#include "Companion/CompanionJson.h"
#include "Envelope.h"

using namespace tarnwick;
using cjson::Json;

namespace {

std::string text(const Envelope& e) {
    const ByteVector bytes = e.encoded();
    return std::string(bytes.begin(), bytes.end());
}

Envelope envelopeOf(Message m) { return Envelope{1, Uuid::random(), dateFromUnixSeconds(1781028691), std::move(m)}; }

// The lock message the link session benchmark sends, padded to about `size`.
std::string lockText(std::size_t size) {
    const std::size_t overhead = text(envelopeOf(Message(Lock{std::string()}))).size();
    return text(envelopeOf(Message(Lock{std::string(size > overhead ? size - overhead : 0, 'm')})));
}

std::string statusText() {
    Status s;
    s.lockState = Status::LockState::locked;
    s.lockedSince = dateFromUnixSeconds(1781028691);
    for (int i = 0; i < 50; ++i)
        s.agents.push_back({"claudeCode:" + Uuid::random().string(), "Claude Code · project-" + std::to_string(i),
                            Status::Agent::State::running});
    LauncherStatus launcher;
    for (int i = 0; i < 100; ++i)
        launcher.apps.push_back({"org.example.app" + std::to_string(i), "App " + std::to_string(i),
                                 "icon-" + std::to_string(i)});
    s.launcher = launcher;
    return text(envelopeOf(Message(s)));
}

std::string agentOutputText(std::size_t size) {
    AgentEvent e;
    e.eventID = Uuid::random();
    e.agentID = "claudeCode:" + Uuid::random().string();
    e.agentName = "Claude Code · tarnwick";
    e.kind = AgentEvent::Kind::needsApproval;
    e.summary = "Bash: make test";
    const std::string line = "  ✓ \"LockSession\" passed — 12 ms, 0 failures\tok\n";
    std::string detail;
    while (detail.size() + line.size() < size) detail += line;
    e.detail = detail;
    e.workingDirectory = "/home/ada/src/tarnwick";
    e.approvalKind = AgentEvent::ApprovalKind::command;
    return text(envelopeOf(Message(e)));
}

// nlohmann's DOM builder with the companion nesting bound.
class BoundedDom : public nlohmann::detail::json_sax_dom_parser<Json> {
public:
    explicit BoundedDom(Json& root) : json_sax_dom_parser(root, true) {}
    bool start_object(std::size_t n) { return deeper() && json_sax_dom_parser::start_object(n); }
    bool start_array(std::size_t n) { return deeper() && json_sax_dom_parser::start_array(n); }
    bool end_object() {
        --depth_;
        return json_sax_dom_parser::end_object();
    }
    bool end_array() {
        --depth_;
        return json_sax_dom_parser::end_array();
    }

private:
    int depth_ = 0;
    bool deeper() { return ++depth_ <= cjson::kMaxDepth; }
};

Json nlohmannRead(const std::string& s) {
    Json j;
    BoundedDom dom(j);
    if (!Json::sax_parse(s, &dom)) throw cjson::DecodingError(cjson::DecodingError::Kind::dataCorrupted, "nests");
    return j;
}

Json fromSimdjson(simdjson::dom::element e) {
    switch (e.type()) {
        case simdjson::dom::element_type::OBJECT: {
            Json j(Json::value_t::object);
            auto& members = j.get_ref<Json::object_t&>();
            simdjson::dom::object object;
            if (e.get_object().get(object) != simdjson::SUCCESS) std::abort();
            for (auto [key, value] : object) members[std::string(key)] = fromSimdjson(value);
            return j;
        }
        case simdjson::dom::element_type::ARRAY: {
            Json j(Json::value_t::array);
            auto& elements = j.get_ref<Json::array_t&>();
            simdjson::dom::array array;
            if (e.get_array().get(array) != simdjson::SUCCESS) std::abort();
            for (auto value : array) elements.push_back(fromSimdjson(value));
            return j;
        }
        case simdjson::dom::element_type::STRING: return Json(std::string(e.get_string().value_unsafe()));
        case simdjson::dom::element_type::INT64: {
            const std::int64_t v = e.get_int64().value_unsafe();
            return v < 0 ? Json(v) : Json(static_cast<std::uint64_t>(v));
        }
        case simdjson::dom::element_type::UINT64: return Json(e.get_uint64().value_unsafe());
        case simdjson::dom::element_type::DOUBLE: return Json(e.get_double().value_unsafe());
        case simdjson::dom::element_type::BOOL: return Json(e.get_bool().value_unsafe());
        case simdjson::dom::element_type::NULL_VALUE: return Json(nullptr);
    }
    return Json();
}

struct Simdjson {
    simdjson::dom::parser parser;
    Simdjson() {
        if (parser.allocate(64 * 1024, cjson::kMaxDepth) != simdjson::SUCCESS) std::abort();
    }
    Json read(const std::string& s) {
        simdjson::dom::element root;
        if (parser.parse(s.data(), s.size()).get(root) != simdjson::SUCCESS)
            throw cjson::DecodingError(cjson::DecodingError::Kind::dataCorrupted, "simdjson");
        return fromSimdjson(root);
    }
};

bool allFinite(const Json& j) {
    if (j.is_number_float()) return std::isfinite(j.get<double>());
    if (j.is_structured())
        for (const auto& e : j)
            if (!allFinite(e)) return false;
    return true;
}

void ReadOurs(benchmark::State& state, const std::string& s) {
    for (auto _ : state) benchmark::DoNotOptimize(cjson::read(s));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}

void ReadNlohmann(benchmark::State& state, const std::string& s) {
    for (auto _ : state) benchmark::DoNotOptimize(nlohmannRead(s));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}

void ReadSimdjson(benchmark::State& state, const std::string& s) {
    Simdjson parser;
    for (auto _ : state) benchmark::DoNotOptimize(parser.read(s));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}

void WriteOurs(benchmark::State& state, const std::string& s) {
    const Json tree = cjson::read(s);
    for (auto _ : state) benchmark::DoNotOptimize(cjson::write(tree));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}

void WriteNlohmann(benchmark::State& state, const std::string& s) {
    const Json tree = cjson::read(s);
    for (auto _ : state) {
        if (!allFinite(tree)) std::abort();
        benchmark::DoNotOptimize(tree.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::pair<std::string, std::string>> texts = {
        {"Lock16KiB", lockText(16384)},
        {"Lock1KiB", lockText(1024)},
        {"AgentOutput16KiB", agentOutputText(16384)},
        {"Status", statusText()},
    };
    // Every parser must build the same tree before its speed means anything.
    for (const auto& [name, s] : texts) {
        Simdjson simd;
        const Json ours = cjson::read(s);
        if (ours != nlohmannRead(s) || ours != simd.read(s) || cjson::write(ours) != s) {
            std::fprintf(stderr, "%s: the parsers disagree\n", name.c_str());
            return 1;
        }
        std::printf("%s: %zu bytes\n", name.c_str(), s.size());
    }
    for (const auto& [name, s] : texts) {
        for (auto* b : {benchmark::RegisterBenchmark(("Read" + name + "/ours").c_str(), ReadOurs, s),
                        benchmark::RegisterBenchmark(("Read" + name + "/nlohmann").c_str(), ReadNlohmann, s),
                        benchmark::RegisterBenchmark(("Read" + name + "/simdjson").c_str(), ReadSimdjson, s),
                        benchmark::RegisterBenchmark(("Write" + name + "/ours").c_str(), WriteOurs, s),
                        benchmark::RegisterBenchmark(("Write" + name + "/nlohmann").c_str(), WriteNlohmann, s)})
            b->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
    }
    benchmark::Initialize(&argc, argv);
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const auto& [name, s] : texts) {
        const auto ratio = [&](const std::string& what, const std::string& library) {
            const auto ours = reporter.times.find(what + name + "/ours");
            const auto theirs = reporter.times.find(what + name + "/" + library);
            if (ours == reporter.times.end() || theirs == reporter.times.end()) return;
            std::printf("%s %s: %s takes %.2fx our time\n", what.c_str(), name.c_str(), library.c_str(),
                        theirs->second / ours->second);
        };
        ratio("Read", "nlohmann");
        ratio("Read", "simdjson");
        ratio("Write", "nlohmann");
    }
    benchmark::Shutdown();
    return 0;
}
