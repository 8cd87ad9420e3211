#pragma once
// A folder served over FUSE from a backing folder, standing in for a network
// share: every call passes through, except those a test chose to stall, which
// wait until it lets them go, as a share whose server stopped answering does.
// A stall is for one kind of call made by one thread (the kernel names the
// calling thread in each request), so the test can stop a thread inside a
// call while every other thread, its own included, goes on using the share.
//
// The share is mounted by the constructor and unmounted by the destructor,
// which first lets every stalled call go; a stall that nobody lets go ends by
// itself after `stallLimit`, so that a test that fails never hangs. Mounted
// with auto_unmount: should the test process die, fusermount3 unmounts it.
// Thread safety: every member may be called from any thread.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>

namespace tarnwick::test {

class StallingShare {
public:
    enum class Call {
        openForWriting,  // opening (or creating) a file to write to it
        openForReading,  // opening a file only to read it
        // The first look at a file's attributes (a stat, an fstat) after the
        // thread opened a file only to read it.
        statAfterOpenForReading,
    };

    // Mounts `backing` (an existing folder) at `mountPoint` (an existing,
    // empty folder). mounted() says whether it worked.
    StallingShare(const std::filesystem::path& backing, const std::filesystem::path& mountPoint,
                  std::chrono::milliseconds stallLimit = std::chrono::seconds(10));
    ~StallingShare();
    StallingShare(const StallingShare&) = delete;
    StallingShare& operator=(const StallingShare&) = delete;

    bool mounted() const;

    // From now on, `call` made by the thread `tid` waits until release().
    void stall(Call call, pid_t tid);
    // Waits until a stalled call has come, at most `limit`.
    bool waitForStalled(std::chrono::milliseconds limit);
    // Whether a stalled call is waiting right now (not let go, not run out).
    bool stalling() const;
    // Lets every stalled call go, and stalls nothing more.
    void release();

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace tarnwick::test
