#pragma once
// The one owner of a file descriptor: closes it when destroyed, moves but
// never copies, so a descriptor is closed exactly once on every path (early
// returns and exceptions included). Plain POSIX; usable from any library.
// Not thread-safe: one owner, one thread at a time, like the descriptor.

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <utility>

namespace tarnwick {

class UniqueFd {
public:
    UniqueFd() noexcept = default;
    // Takes ownership of `fd`; a negative value owns nothing.
    explicit UniqueFd(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    // Gives the descriptor up without closing it.
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

    // Closes the descriptor held (if any) and takes `fd`.
    void reset(int fd = -1) noexcept {
        const int old = std::exchange(fd_, fd < 0 ? -1 : fd);
        // A failed close still frees the descriptor on Linux; there is
        // nothing to retry, and a destructor cannot report it.
        if (old >= 0) (void)::close(old);
    }

    // Closes now and reports what close(2) said, for writes whose last error
    // only close shows (0, or -1 with errno set). Owns nothing afterwards.
    int close() noexcept {
        const int old = release();
        return old >= 0 ? ::close(old) : 0;
    }

private:
    int fd_ = -1;
};

// Both ends of a pipe.
struct UniquePipe {
    UniqueFd read;
    UniqueFd write;

    // pipe2(2) with `flags`; nullopt with errno set when it fails.
    static std::optional<UniquePipe> open(int flags = O_CLOEXEC) noexcept {
        int fds[2];
        if (::pipe2(fds, flags) != 0) return std::nullopt;
        return UniquePipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
    }
};

}  // namespace tarnwick
