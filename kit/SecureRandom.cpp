#include "SecureRandom.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tarnwick {

void fillSecureRandom(std::uint8_t* out, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = getrandom(out + done, count - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            (void)std::fputs("tarnwick: the system's secure random source failed\n", stderr);
            std::abort();
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace tarnwick
