#include "BridgeWire.h"

namespace tarnwick {

namespace {

std::string joinPath(std::string_view folder, std::string_view name) {
    std::string out(folder);
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    if (out != "/") out += '/';
    out += name;
    return out;
}

}  // namespace

namespace BridgeCoding {

BridgeRequest decodeRequest(std::string_view text) {
    return cjson::decode<BridgeRequest>(text);
}
BridgeReply decodeReply(std::string_view text) {
    return cjson::decode<BridgeReply>(text);
}

}  // namespace BridgeCoding

namespace BridgePaths {

std::string supportFolder(std::string_view home, std::optional<std::string_view> xdgDataHome) {
    // The XDG rule: a relative or empty value is ignored.
    if (xdgDataHome && !xdgDataHome->empty() && xdgDataHome->front() == '/')
        return joinPath(*xdgDataHome, bundleIdentifier);
    return joinPath(joinPath(home, ".local/share"), bundleIdentifier);
}

std::string defaultSocketPath(std::string_view home, std::optional<std::string_view> xdgDataHome) {
    return joinPath(supportFolder(home, xdgDataHome), "agents.sock");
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
