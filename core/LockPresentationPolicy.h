#pragma once
// When the lock screen must re-assert itself. Pure and stateless; callable from any thread.

#include <cstdint>
#include <optional>

#include "LockReassertReason.h"

namespace tarnwick::LockPresentationPolicy {

using PresentationOptions = std::uint64_t;
using ProcessId = std::int32_t;

// From the current state: none when not locked; `lockAppInactive` when the lock application is not
// the active one; `presentationOptionsDropped` when any bit of `requiredOptions` is missing from
// `activeOptions` (extra active bits are fine); otherwise none.
std::optional<LockReassertReason> reassertReason(bool isLocked, bool lockAppIsActive, PresentationOptions activeOptions,
                                                 PresentationOptions requiredOptions);

// From an activation notice: `otherAppActivated` when locked and a process other than our own was
// activated; none when not locked, when the notice names no process, or when it names ours.
std::optional<LockReassertReason> reassertReason(bool isLocked, std::optional<ProcessId> activatedProcessID,
                                                 ProcessId ownProcessID);

}  // namespace tarnwick::LockPresentationPolicy
