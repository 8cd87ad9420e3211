#include "HookOutput.h"

namespace tarnwick::HookOutput {

std::optional<std::string> permissionRequest(ApprovalOutcome outcome, const std::optional<std::string>& message) {
    using cjson::Json;
    Json decision = Json::object();
    switch (outcome) {
        case ApprovalOutcome::allow:
            decision["behavior"] = "allow";
            break;
        case ApprovalOutcome::deny:
            decision["behavior"] = "deny";
            decision["message"] = message.value_or(deniedMessage);
            break;
        case ApprovalOutcome::fallback:
            return std::nullopt;
    }
    Json inner = Json::object();
    inner["decision"] = std::move(decision);
    inner["hookEventName"] = "PermissionRequest";
    Json root = Json::object();
    root["hookSpecificOutput"] = std::move(inner);

    std::string text;
    try {
        text = cjson::write(root);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Outside strings compact JSON holds no "/", and no escape sequence
    // contains one, so escaping every "/" byte escapes exactly the ones in text.
    std::string out;
    out.reserve(text.size() + 8);
    for (const char c : text) {
        if (c == '/') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace tarnwick::HookOutput
