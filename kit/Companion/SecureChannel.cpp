#include "SecureChannel.h"

#include <algorithm>
#include <array>

#include "CompanionError.h"
#include "ProtocolLabels.h"

namespace tarnwick {

namespace {

using Header = std::array<std::uint8_t, 8>;

Header headerOf(std::uint64_t s) {
    Header h{};
    for (int i = 7; i >= 0; --i) {
        h[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(s);
        s >>= 8;
    }
    return h;
}

std::uint64_t sequenceOf(std::span<const std::uint8_t> header) {
    std::uint64_t s = 0;
    for (std::size_t i = 0; i < 8; ++i) s = s << 8 | header[i];
    return s;
}

std::array<std::uint8_t, 12> nonceOf(const Header& header) {
    std::array<std::uint8_t, 12> nonce{};
    std::copy(header.begin(), header.end(), nonce.begin() + 4);
    return nonce;
}

using Aad = std::array<std::uint8_t, labels::record.size() + sizeof(Header)>;

Aad aadOf(const Header& header) {
    Aad aad{};
    const auto end = std::copy(labels::record.begin(), labels::record.end(), aad.begin());
    std::copy(header.begin(), header.end(), end);
    return aad;
}

}  // namespace

ByteVector SecureChannel::seal(std::span<const std::uint8_t> plaintext) {
    const std::uint64_t s = sendSequence_;
    if (s >= maxSequence) throw CompanionError::sequenceExhausted();
    const Header header = headerOf(s);
    // Sealed in place behind the header: a record is as long as the message.
    ByteVector record(header.size() + plaintext.size() + crypto::chachapoly::kTagSize);
    std::copy(header.begin(), header.end(), record.begin());
    sealer_.sealInto(keys_.sendKey, nonceOf(header), aadOf(header), plaintext, std::span(record).subspan(header.size()));
    sendSequence_ = s + 1;
    return record;
}

ByteVector SecureChannel::open(std::span<const std::uint8_t> record) {
    if (record.size() < overhead) throw CompanionError::frameMalformed();
    const std::uint64_t s = sequenceOf(record.first(8));
    if (s != receiveSequence_) throw CompanionError::sequenceViolation(receiveSequence_, s);
    if (s >= maxSequence) throw CompanionError::sequenceExhausted();
    Header header{};
    std::copy(record.begin(), record.begin() + 8, header.begin());
    auto plaintext = opener_.open(keys_.receiveKey, nonceOf(header), aadOf(header), record.subspan(8));
    if (!plaintext) throw CompanionError::decryptionFailed();
    receiveSequence_ = s + 1;
    return std::move(*plaintext);
}

}  // namespace tarnwick
