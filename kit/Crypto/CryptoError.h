#pragma once
// The one error of the OpenSSL wrappers: a library call failed in a way the
// caller cannot act on (allocation, an unusable provider). Checks whose
// failure is an expected answer (a tag that does not verify, a key that does
// not parse) return that answer instead of throwing.

#include <stdexcept>
#include <string>

namespace tarnwick::crypto {

class CryptoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws CryptoError naming the failed step and OpenSSL's first queued reason,
// and empties OpenSSL's thread-local error queue.
[[noreturn]] void throwCryptoError(const char* step);

// Empties OpenSSL's error queue after a failure that was an expected answer,
// so that it cannot be mistaken for the reason of a later failure.
void clearCryptoErrors();

// `ok` is OpenSSL's return value: 1 is success, anything else throws.
inline void check(int ok, const char* step) {
    if (ok != 1) throwCryptoError(step);
}

}  // namespace tarnwick::crypto
