#pragma once
// Why the Mac did not unlock for the phone (the refusal of an unlock result).
// Any text we do not know reads as `refused`: the peer may be newer than us.

#include "CompanionJson.h"

namespace tarnwick {

enum class UnlockRefusal { needsBluetooth, notLocked, expired, tooFar, rePairRequired, lockedOut, disabledOnMac, refused };

inline constexpr cjson::RawTable<UnlockRefusal> kUnlockRefusalTexts{{
    {UnlockRefusal::needsBluetooth, "needsBluetooth"},
    {UnlockRefusal::notLocked, "notLocked"},
    {UnlockRefusal::expired, "expired"},
    {UnlockRefusal::tooFar, "tooFar"},
    {UnlockRefusal::rePairRequired, "rePairRequired"},
    {UnlockRefusal::lockedOut, "lockedOut"},
    {UnlockRefusal::disabledOnMac, "disabledOnMac"},
    {UnlockRefusal::refused, "refused"},
}};

}  // namespace tarnwick

template <>
struct tarnwick::cjson::Codec<tarnwick::UnlockRefusal> {
    static Json encode(UnlockRefusal v) { return kUnlockRefusalTexts.encode(v); }
    static UnlockRefusal decode(const Json& j) {
        if (!j.is_string()) typeMismatch("String", j);
        return kUnlockRefusalTexts.fromText(j.get_ref<const std::string&>()).value_or(UnlockRefusal::refused);
    }
};
