#define FUSE_USE_VERSION 32

#include "StallingShare.h"

#include <dirent.h>
#include <fcntl.h>
#include <fuse3/fuse.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::test {

struct StallingShare::State {
    std::filesystem::path backing;
    std::chrono::milliseconds stallLimit;
    struct fuse* fuse = nullptr;
    bool mounted = false;
    std::thread loop;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::pair<Call, pid_t>> rule;
    bool openedForReading = false;  // by the thread the rule names, since the rule was made
    int waiting = 0;
    int arrived = 0;

    std::string real(const char* path) const { return (backing / (path[0] == '/' ? path + 1 : path)).string(); }

    // Called on the share's threads: holds a call that matches the rule.
    void maybeStall(Call call) {
        const pid_t caller = fuse_get_context()->pid;
        std::unique_lock lock(mutex);
        if (!rule || rule->second != caller) return;
        if (call == Call::openForReading) openedForReading = true;
        if (call == Call::statAfterOpenForReading) {
            if (!openedForReading) return;
            openedForReading = false;
        }
        if (rule->first != call) return;
        ++arrived;
        ++waiting;
        changed.notify_all();
        changed.wait_for(lock, stallLimit, [this] { return !rule; });
        --waiting;
        changed.notify_all();
    }
};

namespace {

StallingShare::State& state() {
    return *static_cast<StallingShare::State*>(fuse_get_context()->private_data);
}

int failed() {
    return -errno;
}

int getattrOp(const char* path, struct stat* st, struct fuse_file_info* fi) {
    state().maybeStall(StallingShare::Call::statAfterOpenForReading);
    const int r = fi ? ::fstat(static_cast<int>(fi->fh), st) : ::lstat(state().real(path).c_str(), st);
    return r == 0 ? 0 : failed();
}

int mkdirOp(const char* path, mode_t mode) {
    return ::mkdir(state().real(path).c_str(), mode) == 0 ? 0 : failed();
}

int unlinkOp(const char* path) {
    return ::unlink(state().real(path).c_str()) == 0 ? 0 : failed();
}

int rmdirOp(const char* path) {
    return ::rmdir(state().real(path).c_str()) == 0 ? 0 : failed();
}

int renameOp(const char* from, const char* to, unsigned int flags) {
    auto& s = state();
    const auto a = s.real(from), b = s.real(to);
    const long r = ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), flags);
    return r == 0 ? 0 : failed();
}

int chmodOp(const char* path, mode_t mode, struct fuse_file_info* fi) {
    const int r = fi ? ::fchmod(static_cast<int>(fi->fh), mode) : ::chmod(state().real(path).c_str(), mode);
    return r == 0 ? 0 : failed();
}

int truncateOp(const char* path, off_t size, struct fuse_file_info* fi) {
    const int r = fi ? ::ftruncate(static_cast<int>(fi->fh), size) : ::truncate(state().real(path).c_str(), size);
    return r == 0 ? 0 : failed();
}

int utimensOp(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
    const int r = fi ? ::futimens(static_cast<int>(fi->fh), tv)
                     : ::utimensat(AT_FDCWD, state().real(path).c_str(), tv, AT_SYMLINK_NOFOLLOW);
    return r == 0 ? 0 : failed();
}

int openOp(const char* path, struct fuse_file_info* fi) {
    auto& s = state();
    const bool reading = (fi->flags & O_ACCMODE) == O_RDONLY;
    s.maybeStall(reading ? StallingShare::Call::openForReading : StallingShare::Call::openForWriting);
    const int fd = ::open(s.real(path).c_str(), fi->flags | O_CLOEXEC);
    if (fd < 0) return failed();
    fi->fh = static_cast<std::uint64_t>(fd);
    return 0;
}

int createOp(const char* path, mode_t mode, struct fuse_file_info* fi) {
    auto& s = state();
    s.maybeStall(StallingShare::Call::openForWriting);
    const int fd = ::open(s.real(path).c_str(), fi->flags | O_CLOEXEC, mode);
    if (fd < 0) return failed();
    fi->fh = static_cast<std::uint64_t>(fd);
    return 0;
}

int readOp(const char*, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    const ssize_t n = ::pread(static_cast<int>(fi->fh), buf, size, offset);
    return n < 0 ? failed() : static_cast<int>(n);
}

int writeOp(const char*, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    const ssize_t n = ::pwrite(static_cast<int>(fi->fh), buf, size, offset);
    return n < 0 ? failed() : static_cast<int>(n);
}

int releaseOp(const char*, struct fuse_file_info* fi) {
    ::close(static_cast<int>(fi->fh));
    return 0;
}

int fsyncOp(const char*, int, struct fuse_file_info* fi) {
    return ::fsync(static_cast<int>(fi->fh)) == 0 ? 0 : failed();
}

int readdirOp(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
              enum fuse_readdir_flags) {
    DIR* dir = ::opendir(state().real(path).c_str());
    if (!dir) return failed();
    while (const dirent* e = ::readdir(dir)) fill(buf, e->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    ::closedir(dir);
    return 0;
}

void* initOp(struct fuse_conn_info*, struct fuse_config* config) {
    // Every look goes to the backing folder, as it would to a share that
    // others change.
    config->entry_timeout = 0;
    config->negative_timeout = 0;
    config->attr_timeout = 0;
    config->hard_remove = 1;
    return fuse_get_context()->private_data;
}

struct fuse_operations operations() {
    struct fuse_operations ops {};
    ops.getattr = getattrOp;
    ops.mkdir = mkdirOp;
    ops.unlink = unlinkOp;
    ops.rmdir = rmdirOp;
    ops.rename = renameOp;
    ops.chmod = chmodOp;
    ops.truncate = truncateOp;
    ops.utimens = utimensOp;
    ops.open = openOp;
    ops.create = createOp;
    ops.read = readOp;
    ops.write = writeOp;
    ops.release = releaseOp;
    ops.fsync = fsyncOp;
    ops.readdir = readdirOp;
    ops.init = initOp;
    return ops;
}

}  // namespace

StallingShare::StallingShare(const std::filesystem::path& backing, const std::filesystem::path& mountPoint,
                             std::chrono::milliseconds stallLimit)
    : state_(std::make_unique<State>()) {
    state_->backing = backing;
    state_->stallLimit = stallLimit;
    std::vector<std::string> argv{"stalling-share", "-o", "auto_unmount"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    struct fuse_args fuseArgs = FUSE_ARGS_INIT(static_cast<int>(args.size()), args.data());
    const struct fuse_operations ops = operations();
    state_->fuse = fuse_new(&fuseArgs, &ops, sizeof ops, state_.get());
    fuse_opt_free_args(&fuseArgs);
    if (!state_->fuse) return;
    if (fuse_mount(state_->fuse, mountPoint.c_str()) != 0) return;
    state_->mounted = true;
    state_->loop = std::thread([fuse = state_->fuse] {
        struct fuse_loop_config config {};
        config.clone_fd = 0;
        config.max_idle_threads = 10;
        fuse_loop_mt(fuse, &config);
    });
}

StallingShare::~StallingShare() {
    release();
    if (state_->mounted) {
        fuse_exit(state_->fuse);
        fuse_unmount(state_->fuse);
    }
    if (state_->loop.joinable()) state_->loop.join();
    if (state_->fuse) fuse_destroy(state_->fuse);
}

bool StallingShare::mounted() const {
    return state_->mounted;
}

void StallingShare::stall(Call call, pid_t tid) {
    std::lock_guard lock(state_->mutex);
    state_->rule = std::pair{call, tid};
    state_->openedForReading = false;
    state_->arrived = 0;
}

bool StallingShare::waitForStalled(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [this] { return state_->arrived > 0; });
}

bool StallingShare::stalling() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiting > 0;
}

void StallingShare::release() {
    {
        std::lock_guard lock(state_->mutex);
        state_->rule.reset();
    }
    state_->changed.notify_all();
}

}  // namespace tarnwick::test
