#include "CompanionPolicy.h"

namespace tarnwick {

bool CompanionPolicy::allowedWhileLocked(const Action& action) {
    // Opening apps, running shortcuts and starting or changing keep-awake
    // would act past the lock screen; sound, the dimmer and cancelling a
    // scheduled sleep do not.
    if (action.as<Action::Volume>() || action.as<Action::Mute>() || action.as<Action::OutputDevice>() ||
        action.as<Action::DimDisplay>())
        return true;
    if (const auto* keepAwake = action.as<Action::KeepAwake>())
        return std::holds_alternative<KeepAwakeCommand::CancelSleep>(keepAwake->command.value);
    return false;
}

bool CompanionPolicy::macAccepts(const Message& message, TransportKind transport, bool macLocked) {
    const bool bluetooth = transport == TransportKind::bluetooth;
    switch (message.kind()) {
        case MessageKind::hello:
        case MessageKind::lock:
        case MessageKind::unpair:
        case MessageKind::agentDecision:
        case MessageKind::appIconRequest:
            return true;
        case MessageKind::unlockRequest:
        case MessageKind::unlockResponse:
            return bluetooth && macLocked;
        case MessageKind::proximityReport:
            return bluetooth;
        case MessageKind::action:
            return !macLocked || allowedWhileLocked(*message.as<Action>());
        case MessageKind::pointer:
        case MessageKind::keyboard:
        case MessageKind::trackpadSession:
            return !macLocked;
        case MessageKind::status:
        case MessageKind::unlockChallenge:
        case MessageKind::unlockResult:
        case MessageKind::agentEvent:
        case MessageKind::alert:
        case MessageKind::intruderPhoto:
        case MessageKind::proximityProbe:
        case MessageKind::appIcon:
        case MessageKind::actionResult:
        case MessageKind::textInputFocus:
            return false;
    }
    return false;
}

bool CompanionPolicy::phoneAccepts(const Message& message, TransportKind transport) {
    const bool bluetooth = transport == TransportKind::bluetooth;
    switch (message.kind()) {
        case MessageKind::hello:
        case MessageKind::status:
        case MessageKind::unlockResult:
        case MessageKind::unpair:
        case MessageKind::agentEvent:
        case MessageKind::alert:
        case MessageKind::intruderPhoto:
        case MessageKind::appIcon:
        case MessageKind::actionResult:
        case MessageKind::textInputFocus:
            return true;
        case MessageKind::unlockChallenge:
        case MessageKind::proximityProbe:
            return bluetooth;
        case MessageKind::lock:
        case MessageKind::unlockRequest:
        case MessageKind::unlockResponse:
        case MessageKind::agentDecision:
        case MessageKind::action:
        case MessageKind::proximityReport:
        case MessageKind::appIconRequest:
        case MessageKind::pointer:
        case MessageKind::keyboard:
        case MessageKind::trackpadSession:
            return false;
    }
    return false;
}

}  // namespace tarnwick
