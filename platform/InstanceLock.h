#pragma once
// One running instance per user: an exclusive flock on a file in the support
// folder, held for the life of the process (the kernel drops it when the
// process ends, however it ends).

#include <filesystem>
#include <optional>
#include <string>

#include "UniqueFd.h"

namespace tarnwick {

class InstanceLock {
public:
    enum class Outcome { acquired, heldElsewhere, failed };

    struct Attempt;

    static Attempt acquire(const std::filesystem::path& file);

    InstanceLock(InstanceLock&&) noexcept = default;
    InstanceLock& operator=(InstanceLock&&) noexcept = default;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock() = default;  // closing the descriptor drops the lock

private:
    explicit InstanceLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

struct InstanceLock::Attempt {
    Outcome outcome = Outcome::failed;
    std::optional<InstanceLock> lock;  // set when acquired
    std::string error;                 // set when failed
};

}  // namespace tarnwick
