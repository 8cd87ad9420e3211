#pragma once
// What travels on the agent bridge between the hook program and the
// application, and where the bridge socket lives.
//
// One request line per connection (compact JSON, sorted keys, "/" unescaped,
// one line feed); for approvals at most one reply line back. Reading refuses
// a request of another version, unknown kinds or tools, and dates that are not
// whole-second internet date-times.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HookInput.h"
#include "Models.h"

#include "XdgPaths.h"

namespace tarnwick {

struct BridgeRequest {
    enum class Kind { event, approval, usage };

    static constexpr int currentVersion = 1;
    static constexpr std::size_t maxSize = 262144;

    int version = currentVersion;
    Kind kind = Kind::event;
    AgentTool tool = AgentTool::claudeCode;
    std::optional<HookInput> hook;
    std::optional<std::vector<UsageLimit>> usage;
    std::optional<double> waitSeconds;
    Date sentAt;

    BridgeRequest() = default;
    BridgeRequest(Kind kind, AgentTool tool, std::optional<HookInput> hook,
                  std::optional<std::vector<UsageLimit>> usage, std::optional<double> waitSeconds, Date sentAt)
        : kind(kind),
          tool(tool),
          hook(std::move(hook)),
          usage(std::move(usage)),
          waitSeconds(waitSeconds),
          sentAt(sentAt) {}

    bool operator==(const BridgeRequest&) const = default;
};

inline constexpr cjson::RawTable<BridgeRequest::Kind> kBridgeKindTable{{{BridgeRequest::Kind::event, "event"},
                                                                        {BridgeRequest::Kind::approval, "approval"},
                                                                        {BridgeRequest::Kind::usage, "usage"}}};

struct BridgeReply {
    static constexpr std::size_t maxSize = 65536;  // the client's reply-line limit

    ApprovalOutcome outcome = ApprovalOutcome::fallback;
    std::optional<std::string> message;  // the reason shown to the agent on a denial

    bool operator==(const BridgeReply&) const = default;
};

namespace BridgeCoding {
// JSON text of a value followed by one line feed. Throws cjson::EncodingError
// (a non-finite number) when the value cannot be written.
template <class T>
std::string line(const T& value) {
    return cjson::encode(value) + "\n";
}
// Reads one line's JSON. Throws cjson::DecodingError.
BridgeRequest decodeRequest(std::string_view text);
BridgeReply decodeReply(std::string_view text);
}  // namespace BridgeCoding

namespace BridgePaths {
inline constexpr std::size_t maxSocketPathLength = 103;
inline constexpr const char* socketEnvironmentKey = "TARNWICK_AGENT_SOCKET";
inline constexpr const char* bundleIdentifier = xdg::kAppIdentifier;

// "agents.sock" in the application's support folder (xdg::supportFolder).
std::string defaultSocketPath(const xdg::Environment& env = xdg::processEnvironment);
}  // namespace BridgePaths

}  // namespace tarnwick

namespace tarnwick::cjson {
template <>
struct Codec<BridgeRequest::Kind> {
    static Json encode(BridgeRequest::Kind v) { return kBridgeKindTable.encode(v); }
    static BridgeRequest::Kind decode(const Json& j) { return kBridgeKindTable.decode(j); }
};
template <>
struct Codec<BridgeRequest> {
    static Json encode(const BridgeRequest& r);
    static BridgeRequest decode(const Json& j);
};
template <>
struct Codec<BridgeReply> {
    static Json encode(const BridgeReply& r);
    static BridgeReply decode(const Json& j);
};
}  // namespace tarnwick::cjson
