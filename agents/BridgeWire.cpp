#include "BridgeWire.h"

namespace tarnwick {

namespace BridgeCoding {

BridgeRequest decodeRequest(std::string_view text) {
    return cjson::decode<BridgeRequest>(text);
}
BridgeReply decodeReply(std::string_view text) {
    return cjson::decode<BridgeReply>(text);
}

}  // namespace BridgeCoding

namespace BridgePaths {

std::string defaultSocketPath(const xdg::Environment& env) {
    return (xdg::supportFolder(env) / "agents.sock").string();
}

}  // namespace BridgePaths

}  // namespace tarnwick

namespace tarnwick::cjson {

Json Codec<BridgeRequest>::encode(const BridgeRequest& r) {
    Json j = Json::object();
    put(j, "version", r.version);
    put(j, "kind", r.kind);
    put(j, "tool", r.tool);
    put(j, "hook", r.hook);
    put(j, "usage", r.usage);
    put(j, "waitSeconds", r.waitSeconds);
    put(j, "sentAt", r.sentAt);
    return j;
}

BridgeRequest Codec<BridgeRequest>::decode(const Json& j) {
    BridgeRequest r;
    r.version = field<int>(j, "version");
    r.kind = field<BridgeRequest::Kind>(j, "kind");
    r.tool = field<AgentTool>(j, "tool");
    r.sentAt = agentjson::decodeDate(required(j, "sentAt"));
    r.hook = optionalField<HookInput>(j, "hook");
    r.usage = optionalField<std::vector<UsageLimit>>(j, "usage");
    r.waitSeconds = optionalField<double>(j, "waitSeconds");
    return r;
}

Json Codec<BridgeReply>::encode(const BridgeReply& r) {
    Json j = Json::object();
    put(j, "outcome", r.outcome);
    put(j, "message", r.message);
    return j;
}

BridgeReply Codec<BridgeReply>::decode(const Json& j) {
    return {field<ApprovalOutcome>(j, "outcome"), optionalField<std::string>(j, "message")};
}

}  // namespace tarnwick::cjson
