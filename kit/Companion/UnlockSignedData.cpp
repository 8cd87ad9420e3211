#include "UnlockSignedData.h"

#include <chrono>

#include "Bytes.h"
#include "ProtocolLabels.h"

namespace tarnwick::UnlockSignedData {

namespace {

void append(ByteVector& out, const ByteVector& part) {
    out.insert(out.end(), part.begin(), part.end());
}

ByteVector bigEndian(std::int64_t value) {
    const auto u = static_cast<std::uint64_t>(value);  // two's complement
    ByteVector out(8);
    for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(u >> (56 - 8 * i));
    return out;
}

}  // namespace

std::int64_t unixMilliseconds(Date date) {
    // Integer arithmetic on the clock's own ticks, so whole seconds give exact
    // multiples of 1000 whatever the tick size.
    using Ticks = Date::duration;
    const Ticks ticks = date.time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ticks);  // toward zero
    const Ticks rest = ticks - std::chrono::duration_cast<Ticks>(ms);
    const Ticks half = std::chrono::duration_cast<Ticks>(std::chrono::microseconds(500));
    std::int64_t result = ms.count();
    if (rest >= half) ++result;
    if (rest <= -half) --result;
    return result;
}

ByteVector make(const Uuid& macID, const Uuid& phoneID, const Uuid& challengeID, std::span<const std::uint8_t> nonce,
                Date issuedAt, std::span<const std::uint8_t> binding, std::int64_t rssi) {
    ByteVector out;
    out.reserve(178);
    append(out, Bytes::field(labels::unlock));
    append(out, Bytes::field(macID.bytes()));
    append(out, Bytes::field(phoneID.bytes()));
    append(out, Bytes::field(challengeID.bytes()));
    append(out, Bytes::field(nonce));
    append(out, Bytes::field(bigEndian(unixMilliseconds(issuedAt))));
    append(out, Bytes::field(binding));
    append(out, Bytes::field(bigEndian(rssi)));
    return out;
}

}  // namespace tarnwick::UnlockSignedData
