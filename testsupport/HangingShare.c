// A file system for tests that stands in for a network share whose server
// went away: it serves the files of one folder, read-only, until told to stop
// answering. After SIGUSR1 every call to it blocks for good; after SIGUSR2
// only reads do (lookups, stats and opens still answer). A call that has
// reached it then waits in the kernel, where no signal ends it, until this
// program is killed, which the tests do to let the share go.
//
//   tarnwick_hanging_share SOURCE MOUNTPOINT READY_FD
//
// Writes "ready\n" to READY_FD once the kernel has mounted it. Nothing is
// cached by the kernel, so every call reaches it.

#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <limits.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kAnswer = 0, kHangAll = 1, kHangReads = 2 };

static atomic_int mode = kAnswer;
static const char* source;
static int readyFd = -1;

static void onSignal(int sig) {
    atomic_store(&mode, sig == SIGUSR1 ? kHangAll : kHangReads);
}

static void hang(void) {
    for (;;) pause();
}

static void hangIf(int reading) {
    const int now = atomic_load(&mode);
    if (now == kHangAll || (reading && now == kHangReads)) hang();
}

static int sourcePath(const char* path, char* out) {
    const int n = snprintf(out, PATH_MAX, "%s%s", source, path);
    return n < 0 || n >= PATH_MAX ? -ENAMETOOLONG : 0;
}

static void* shareInit(struct fuse_conn_info* conn, struct fuse_config* config) {
    (void)conn;
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    config->direct_io = 1;
    if (readyFd >= 0) {
        (void)!write(readyFd, "ready\n", 6);
        close(readyFd);
        readyFd = -1;
    }
    return NULL;
}

static int shareGetattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    (void)fi;
    hangIf(0);
    char real[PATH_MAX];
    if (sourcePath(path, real) != 0) return -ENAMETOOLONG;
    if (lstat(real, st) != 0) return -errno;
    st->st_mode &= ~(mode_t)0222;
    return 0;
}

static int shareReaddir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset,
                        struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
    (void)offset, (void)fi, (void)flags;
    hangIf(0);
    char real[PATH_MAX];
    if (sourcePath(path, real) != 0) return -ENAMETOOLONG;
    DIR* dir = opendir(real);
    if (!dir) return -errno;
    for (struct dirent* entry; (entry = readdir(dir)) != NULL;) fill(buffer, entry->d_name, NULL, 0, 0);
    closedir(dir);
    return 0;
}

static int shareOpen(const char* path, struct fuse_file_info* fi) {
    hangIf(0);
    if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
    char real[PATH_MAX];
    if (sourcePath(path, real) != 0) return -ENAMETOOLONG;
    const int fd = open(real, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    fi->fh = (uint64_t)fd;
    fi->direct_io = 1;
    return 0;
}

static int shareRead(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info* fi) {
    (void)path;
    hangIf(1);
    const ssize_t n = pread((int)fi->fh, buffer, size, offset);
    return n < 0 ? -errno : (int)n;
}

static int shareRelease(const char* path, struct fuse_file_info* fi) {
    (void)path;
    close((int)fi->fh);
    return 0;
}

static const struct fuse_operations operations = {
    .init = shareInit,
    .getattr = shareGetattr,
    .readdir = shareReaddir,
    .open = shareOpen,
    .read = shareRead,
    .release = shareRelease,
};

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s SOURCE MOUNTPOINT READY_FD\n", argv[0]);
        return 2;
    }
    source = argv[1];
    readyFd = atoi(argv[3]);
    // Gone with the test, even one that never got to let the share go.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onSignal;
    sigaction(SIGUSR1, &action, NULL);
    sigaction(SIGUSR2, &action, NULL);
    // Foreground, many threads (a hung read leaves stats answering), anyone may look.
    char* args[] = {argv[0], "-f", "-o", "allow_other,default_permissions,fsname=hanging", argv[2], NULL};
    return fuse_main(5, args, &operations, NULL);
}
