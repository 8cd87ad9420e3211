#pragma once
// One running instance per user: an exclusive flock on a file in the support
// folder, held for the life of the process (the kernel drops it when the
// process ends, however it ends).

#include <filesystem>
#include <optional>
#include <string>

namespace tarnwick {

class InstanceLock {
public:
    enum class Outcome { acquired, heldElsewhere, failed };

    struct Attempt;

    static Attempt acquire(const std::filesystem::path& file);

    InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

private:
    explicit InstanceLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

struct InstanceLock::Attempt {
    Outcome outcome = Outcome::failed;
    std::optional<InstanceLock> lock;  // set when acquired
    std::string error;                 // set when failed
};

}  // namespace tarnwick
