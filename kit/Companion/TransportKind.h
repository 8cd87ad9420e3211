#pragma once
// The transport a companion connection runs over. It decides unlock
// eligibility, the message policy and the photo budgets.

#include "CompanionJson.h"

namespace tarnwick {

enum class TransportKind { bluetooth, localNetwork };

inline constexpr cjson::RawTable<TransportKind> kTransportKindTexts{
    {{TransportKind::bluetooth, "bluetooth"}, {TransportKind::localNetwork, "localNetwork"}}};

}  // namespace tarnwick

template <>
struct tarnwick::cjson::Codec<tarnwick::TransportKind> {
    static Json encode(TransportKind v) { return kTransportKindTexts.encode(v); }
    static TransportKind decode(const Json& j) { return kTransportKindTexts.decode(j); }
};
