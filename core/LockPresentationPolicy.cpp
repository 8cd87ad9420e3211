#include "LockPresentationPolicy.h"

namespace tarnwick::LockPresentationPolicy {

std::optional<LockReassertReason> reassertReason(bool isLocked, bool lockAppIsActive, PresentationOptions activeOptions,
                                                 PresentationOptions requiredOptions) {
    if (!isLocked) return std::nullopt;
    if (!lockAppIsActive) return LockReassertReason::lockAppInactive;
    if ((activeOptions & requiredOptions) != requiredOptions) return LockReassertReason::presentationOptionsDropped;
    return std::nullopt;
}

std::optional<LockReassertReason> reassertReason(bool isLocked, std::optional<ProcessId> activatedProcessID,
                                                 ProcessId ownProcessID) {
    if (!isLocked) return std::nullopt;
    if (activatedProcessID && *activatedProcessID != ownProcessID) return LockReassertReason::otherAppActivated;
    return std::nullopt;
}

}  // namespace tarnwick::LockPresentationPolicy
