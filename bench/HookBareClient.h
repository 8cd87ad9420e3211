#pragma once
// bench_hook's baseline for the hook program: what a process of the hook's
// kind does with none of the hook's own work. It reads its standard input to
// the end, connects to the socket `path`, sends the input as one line, and
// with `reply` reads one line back and prints it on standard output. No JSON
// is read or written, and nothing is checked. HookBareClient.cpp makes it a
// program of its own (one static file, started by exec); bench_hook also runs
// it in its own process, beside the hook's own run there.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tarnwick::bench::bare {

inline bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// 0 once the line is sent (and with `reply`, the answer printed); 1 otherwise.
// `readInput`, where given, is shown the input once it is all read, before it
// is sent: there a client of the hook's kind reads the JSON it was given.
inline int runClient(const char* path, bool reply, void (*readInput)(const char* data, std::size_t size) = nullptr) {
    constexpr std::size_t kReadChunk = 65536;
    // The input, as the hook reads it: in 64 KiB reads into a buffer left
    // uninitialised, with one byte kept for the line feed.
    std::size_t capacity = kReadChunk + 1, size = 0;
    auto* data = static_cast<char*>(std::malloc(capacity));
    if (!data) return 1;
    struct Free {
        char*& p;
        ~Free() { std::free(p); }
    } freeData{data};
    for (;;) {
        if (capacity - size < kReadChunk + 1) {
            capacity *= 2;
            auto* grown = static_cast<char*>(std::realloc(data, capacity));
            if (!grown) return 1;
            data = grown;
        }
        const ssize_t n = ::read(STDIN_FILENO, data + size, kReadChunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size += static_cast<std::size_t>(n);
    }
    if (readInput) readInput(data, size);
    for (std::size_t i = 0; i < size; ++i)
        if (data[i] == '\n') data[i] = ' ';
    data[size++] = '\n';

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path) return 1;
    std::strcpy(address.sun_path, path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 1;
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } closeFd{fd};
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 1;
    if (!writeAll(fd, data, size)) return 1;
    if (!reply) return 0;

    char line[4096];
    std::size_t got = 0;
    while (got < sizeof line) {
        const ssize_t n = ::read(fd, line + got, sizeof line - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 1;
        const void* lf = std::memchr(line + got, '\n', static_cast<std::size_t>(n));
        got += static_cast<std::size_t>(n);
        if (lf)
            return writeAll(STDOUT_FILENO, line, static_cast<std::size_t>(static_cast<const char*>(lf) - line)) ? 0 : 1;
    }
    return 1;
}

}  // namespace tarnwick::bench::bare
