#pragma once
// The modifier keys the lock screen's key filter looks at. The bit values are our own (they are
// not event flags); the caller translates its event's flags into this set.

#include <cstdint>

namespace tarnwick {

class LockKeyModifiers {
public:
    using RawValue = std::uint32_t;

    static const LockKeyModifiers command;   // 1
    static const LockKeyModifiers option;    // 2
    static const LockKeyModifiers control;   // 4
    static const LockKeyModifiers shift;     // 8
    static const LockKeyModifiers function;  // 16

    constexpr LockKeyModifiers() = default;
    constexpr explicit LockKeyModifiers(RawValue raw) : raw_(raw) {}

    constexpr RawValue rawValue() const { return raw_; }
    constexpr bool isEmpty() const { return raw_ == 0; }
    // True when every modifier of `other` is in this set.
    constexpr bool contains(LockKeyModifiers other) const { return (raw_ & other.raw_) == other.raw_; }
    constexpr LockKeyModifiers subtracting(LockKeyModifiers other) const {
        return LockKeyModifiers(raw_ & ~other.raw_);
    }

    constexpr LockKeyModifiers operator|(LockKeyModifiers other) const { return LockKeyModifiers(raw_ | other.raw_); }
    constexpr LockKeyModifiers& operator|=(LockKeyModifiers other) {
        raw_ |= other.raw_;
        return *this;
    }
    constexpr bool operator==(const LockKeyModifiers&) const = default;

private:
    RawValue raw_ = 0;
};

inline constexpr LockKeyModifiers LockKeyModifiers::command{1};
inline constexpr LockKeyModifiers LockKeyModifiers::option{2};
inline constexpr LockKeyModifiers LockKeyModifiers::control{4};
inline constexpr LockKeyModifiers LockKeyModifiers::shift{8};
inline constexpr LockKeyModifiers LockKeyModifiers::function{16};

}  // namespace tarnwick
