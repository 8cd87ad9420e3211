#include "Crypto/SecureRandom.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tarnwick::crypto {

bool tryFillSecureRandom(std::span<std::uint8_t> out) noexcept {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void fillSecureRandom(std::span<std::uint8_t> out) noexcept {
    if (tryFillSecureRandom(out)) return;
    (void)std::fputs("tarnwick: the system's secure random source failed\n", stderr);
    std::abort();
}

}  // namespace tarnwick::crypto
