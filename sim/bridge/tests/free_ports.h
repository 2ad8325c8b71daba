// TCP ports on 127.0.0.1 for the bridge's RFC 2217 servers in tests. A base
// derived from the process id alone was sometimes taken: by another test
// process running at the same time whose id gave the same base, or by any
// client socket, since the kernel hands out local ports from 32768 up. So the
// base lies below that range, the search starts at a place of the process's
// own, and a base is taken only when every port the bridge will serve binds
// there now. A process asks once and keeps the answer: its bridges bind the
// ports afterwards, and its clients connect to them.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace qx::test {

inline bool TcpPortFree(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

// The first base from [from, to), in steps of ten, at which `count` (at most
// ten) consecutive ports are free; the process's starting base if none is.
inline std::uint16_t FreeTcpPortBase(std::uint16_t from, std::uint16_t to, unsigned count) {
  const unsigned slots = (to - from) / 10u;
  const unsigned first = static_cast<unsigned>(::getpid()) % slots;
  for (unsigned i = 0; i < slots; ++i) {
    const auto base = static_cast<std::uint16_t>(from + (first + i) % slots * 10u);
    bool free = true;
    for (unsigned p = 0; p < count && free; ++p) free = TcpPortFree(static_cast<std::uint16_t>(base + p));
    if (free) return base;
  }
  return static_cast<std::uint16_t>(from + first * 10u);
}

}  // namespace qx::test
