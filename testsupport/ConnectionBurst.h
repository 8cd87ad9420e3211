#pragma once
// Loopback TCP peers for listener tests: one connection from a chosen source
// address, and a burst of them as a crowd of strangers would make them.

#include <cstdint>
#include <span>

namespace tarnwick::test {

// A connection to 127.0.0.1:`port` from the loopback address `source`; its
// descriptor, or -1 when it could not be made.
int connectFrom(const char* source, std::uint16_t port);

// `connections` connections from many sources (127.0.1-7.2-201): a third stay
// silent, a third send `hello` whole, a third only its first six bytes; each
// is closed at once.
void connectionBurst(std::uint16_t port, std::span<const std::uint8_t> hello, int connections = 1000);

}  // namespace tarnwick::test
