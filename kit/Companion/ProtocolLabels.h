#pragma once
// The domain-separation labels of the companion protocol. The phone app uses
// the same bytes, so none of these may ever change: each is pinned by a
// known-answer test of the code that uses it. ASCII, used without terminator.

#include <string_view>

namespace tarnwick::labels {

inline constexpr std::string_view session = "Tarnwick-session-v1";       // 19 bytes: handshake
inline constexpr std::string_view record = "Tarnwick-record-v1";         // 18 bytes: record nonce/AAD
inline constexpr std::string_view unlock = "Tarnwick-unlock-v1";         // 18 bytes: signed unlock bytes
inline constexpr std::string_view pairCode = "Tarnwick-pair-code-v1";    // 21 bytes: verification code
inline constexpr std::string_view pair = "Tarnwick-pair-v1";             // 16 bytes: pairing key derivation
inline constexpr std::string_view pairProof = "Tarnwick-pair-proof-v1";  // 22 bytes: pairing proof transcript

}  // namespace tarnwick::labels
