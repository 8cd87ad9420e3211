#include "ConnectionBurst.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace tarnwick::test {

int connectFrom(const char* source, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void connectionBurst(std::uint16_t port, std::span<const std::uint8_t> hello, int connections) {
    for (int i = 0; i < connections; ++i) {
        const std::string source = "127.0." + std::to_string(1 + i % 7) + "." + std::to_string(2 + i % 200);
        const int fd = connectFrom(source.c_str(), port);
        if (fd < 0) continue;
        if (i % 3 == 1) (void)::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
        if (i % 3 == 2) (void)::send(fd, hello.data(), std::min<std::size_t>(6, hello.size()), MSG_NOSIGNAL);
        ::close(fd);
    }
}

}  // namespace tarnwick::test
