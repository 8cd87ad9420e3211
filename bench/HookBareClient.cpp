// bench_hook's baseline for the hook program: a process of the hook's kind
// (one static file, started by exec, its input on standard input) making the
// same trip to a server with none of the hook's own work. It reads its input
// to the end, connects to the socket named by its first argument, sends the
// input as one line, and with a second argument "--reply" reads one line back
// and prints it. No JSON is read or written, and nothing is checked.
//
//   hook_bare_client SOCKET [--reply] < input

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t kReadChunk = 65536;

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const bool reply = argc > 2 && std::strcmp(argv[2], "--reply") == 0;

    // The input, as the hook reads it: in 64 KiB reads into a buffer left
    // uninitialised, with one byte kept for the line feed.
    std::size_t capacity = kReadChunk + 1, size = 0;
    auto* data = static_cast<char*>(std::malloc(capacity));
    if (!data) return 1;
    for (;;) {
        if (capacity - size < kReadChunk + 1) {
            capacity *= 2;
            data = static_cast<char*>(std::realloc(data, capacity));
            if (!data) return 1;
        }
        const ssize_t n = ::read(STDIN_FILENO, data + size, kReadChunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size += static_cast<std::size_t>(n);
    }
    for (std::size_t i = 0; i < size; ++i)
        if (data[i] == '\n') data[i] = ' ';
    data[size++] = '\n';

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(argv[1]) >= sizeof address.sun_path) return 1;
    std::strcpy(address.sun_path, argv[1]);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 1;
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
        if (lf) return writeAll(STDOUT_FILENO, line, static_cast<std::size_t>(static_cast<const char*>(lf) - line))
                           ? 0
                           : 1;
    }
    return 1;
}
