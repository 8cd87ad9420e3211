// Encode+decode of whole envelopes (a large Status and a 1 KiB agent event)
// against a plain nlohmann::json dump+parse of the same document: the cost of
// our typed coding and checks over the JSON library itself.

#include <string>

#include "BenchRatio.h"
#include "Envelope.h"

using namespace tarnwick;

namespace {

Envelope statusEnvelope() {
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
    return Envelope{1, Uuid::random(), dateFromUnixSeconds(1781028691), Message(s)};
}

Envelope agentEventEnvelope() {
    AgentEvent e;
    e.eventID = Uuid::random();
    e.agentID = "claudeCode:" + Uuid::random().string();
    e.agentName = "Claude Code · tarnwick";
    e.kind = AgentEvent::Kind::needsApproval;
    e.summary = "Bash: make test";
    e.detail = std::string(900, 'x');
    e.workingDirectory = "/home/ada/src/tarnwick";
    e.approvalKind = AgentEvent::ApprovalKind::command;
    return Envelope{1, Uuid::random(), dateFromUnixSeconds(1781028691), Message(e)};
}

bench::Measured typed(const std::string& name, const Envelope& envelope) {
    return {name, bench::eachIteration([envelope] {
                const ByteVector bytes = envelope.encoded();
                benchmark::DoNotOptimize(Envelope::decode(bytes));
            })};
}

bench::Measured plainJson(const std::string& name, const Envelope& envelope) {
    const auto bytes = envelope.encoded();
    return {name, bench::eachIteration([doc = nlohmann::json::parse(bytes.begin(), bytes.end())] {
                const std::string text = doc.dump();
                benchmark::DoNotOptimize(nlohmann::json::parse(text));
            })};
}

}  // namespace

int main() {
    const Envelope status = statusEnvelope(), event = agentEventEnvelope();
    bench::interleavedRatio(typed("StatusTyped", status), plainJson("StatusPlainJson", status), 2.0, true);
    bench::interleavedRatio(typed("AgentEventTyped", event), plainJson("AgentEventPlainJson", event), 2.0, true);
    return bench::exitStatus();
}
