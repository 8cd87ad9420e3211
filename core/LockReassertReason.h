#pragma once
// Why the lock screen had to take its presentation back. The raw text is what the log records.

#include <optional>
#include <string_view>

namespace tarnwick {

enum class LockReassertReason { otherAppActivated, lockAppInactive, presentationOptionsDropped };

std::string_view rawValue(LockReassertReason reason);
// None for any text that is not exactly one of the raw values.
std::optional<LockReassertReason> lockReassertReasonFromRaw(std::string_view raw);

}  // namespace tarnwick
