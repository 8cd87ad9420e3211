// A stand-in for the app as the helper sees it: a separate executable that a
// test can copy, run and replace while it runs. It waits for the end of its
// standard input, connects to the socket in argv[1], sends argv[2] as one
// line and prints the first line it gets back.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
    const std::string line = std::string(argv[2]) + "\n";
    // A helper that refuses us may have closed before this arrives; its
    // answer is still there to read.
    [[maybe_unused]] auto sent = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    std::string reply;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') reply += c;
    std::printf("%s\n", reply.c_str());
    return 0;
}
