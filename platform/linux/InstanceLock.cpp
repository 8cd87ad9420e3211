#include "InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tarnwick {

InstanceLock::Attempt InstanceLock::acquire(const std::filesystem::path& file) {
    Attempt a;
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        a.error = std::generic_category().message(errno);
        return a;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK) {
            a.outcome = Outcome::heldElsewhere;
        } else {
            a.error = std::generic_category().message(e);
        }
        return a;
    }
    a.outcome = Outcome::acquired;
    a.lock.emplace(InstanceLock(fd));
    return a;
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace tarnwick
