// An agent's hook event on the hook program's standard input: parsing either
// gives a value or throws its ParseError, and a permission request always
// becomes an approval card (clipped texts included) without failing.

#include <chrono>
#include <string_view>

#include "HookInput.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    HookInput input;
    try {
        input = HookInput::parse(text);
    } catch (const HookInput::ParseError&) {
        return 0;
    }
    const Date now = Date(std::chrono::seconds(1'797'098'045));
    (void)input.approvalRequest(AgentTool::claudeCode, Uuid(), now);
    (void)HookInput::eventFromRawValue(input.eventName);
    return 0;
}
