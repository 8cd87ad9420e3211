#include "InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tarnwick {

InstanceLock::Attempt InstanceLock::acquire(const std::filesystem::path& file) {
    Attempt a;
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
        a.error = std::generic_category().message(errno);
        return a;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        if (e == EWOULDBLOCK) {
            a.outcome = Outcome::heldElsewhere;
        } else {
            a.error = std::generic_category().message(e);
        }
        return a;
    }
    a.outcome = Outcome::acquired;
    a.lock.emplace(InstanceLock(std::move(fd)));
    return a;
}

}  // namespace tarnwick
