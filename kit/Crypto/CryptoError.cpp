#include "CryptoError.h"

#include <openssl/err.h>

namespace tarnwick::crypto {

void throwCryptoError(const char* step) {
    std::string message = std::string("crypto: ") + step + " failed";
    if (const unsigned long code = ERR_get_error(); code != 0) {
        char reason[256];
        ERR_error_string_n(code, reason, sizeof reason);
        message += ": ";
        message += reason;
    }
    ERR_clear_error();
    throw CryptoError(message);
}

void clearCryptoErrors() {
    ERR_clear_error();
}

}  // namespace tarnwick::crypto
