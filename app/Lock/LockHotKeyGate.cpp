#include "Lock/LockHotKeyGate.h"

#include "KeyCodes.h"

namespace tarnwick {

LockHotKeyGate::LockHotKeyGate(InputGuard& guard, LockTimers& timers, std::function<void()> released)
    : guard_(guard), timers_(timers), released_(std::move(released)) {}

void LockHotKeyGate::hold(int keyCode, std::uint32_t modifierFlags) {
    cancel();
    // Caps Lock, Num Lock and the function flag may stay down; they take no part in a shortcut.
    state_ = State{keyCode, modifierFlags & keycodes::kModifierMask};
    evaluate();
    if (!state_) return;
    poll_ = timers_.start(kPollInterval, true, [this] { evaluate(); });
    giveUp_ = timers_.start(kGiveUpAfter, false, [this] { finish(); });
}

void LockHotKeyGate::cancel() {
    state_.reset();
    poll_.reset();
    giveUp_.reset();
}

void LockHotKeyGate::observe(const InputGuard::ObservedInput& input) {
    if (!state_) return;
    if (input.kind == InputGuard::ObservedInput::Kind::keyUp && input.keyCode == state_->keyCode) {
        state_->keyReleased = true;
    }
    if ((input.modifierFlags & state_->requiredFlags) == 0) state_->modifiersReleased = true;
    evaluate();
}

void LockHotKeyGate::evaluate() {
    if (!state_) return;
    if (!guard_.isKeyDown(state_->keyCode)) state_->keyReleased = true;
    if ((guard_.heldModifierFlags() & state_->requiredFlags) == 0) state_->modifiersReleased = true;
    if (state_->keyReleased && state_->modifiersReleased) finish();
}

void LockHotKeyGate::finish() {
    if (!state_) return;
    cancel();
    if (released_) released_();
}

}  // namespace tarnwick
