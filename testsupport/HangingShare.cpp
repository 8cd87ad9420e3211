#include "HangingShare.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

namespace tarnwick::test {

bool HangingShare::mount(const std::filesystem::path& source, const std::filesystem::path& mountPoint) {
    std::filesystem::create_directories(mountPoint);
    mountPoint_ = mountPoint;
    if (startAndReadLine({TARNWICK_HANGING_SHARE, source.string(), mountPoint.string(), "{fd}"}) == "ready") return true;
    release();
    return false;
}

void HangingShare::hangEverything() {
    if (pid_ > 0) ::kill(pid_, SIGUSR1);
}

void HangingShare::hangReads() {
    if (pid_ > 0) ::kill(pid_, SIGUSR2);
}

void HangingShare::release() {
    if (pid_ > 0) {
        // Not SIGTERM: its threads are blocked in the calls it holds.
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    if (!mountPoint_.empty()) {
        ::umount2(mountPoint_.c_str(), MNT_DETACH);
        mountPoint_.clear();
    }
}

}  // namespace tarnwick::test
