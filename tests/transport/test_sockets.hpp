/*
 * Small helpers that open real sockets for tests and ask the kernel about them. connectTo uses
 * boundPort to record the client's own port, by which a test can recognise the connection on the
 * accepting side. Failures are reported through EXPECT, which marks the test failed but lets it
 * run on.
 */
#pragma once
// Sockets for the listener's tests: a listener that must open, clients
// connected to it over loopback, and what the kernel says of them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/unique_fd.hpp"
#include "transport/listener.hpp"

namespace dovecote::transport {

inline int boundPort(int fd) {
  // sockaddr_storage has room for either family; ss_family then tells which structure the kernel
  // filled in.
  sockaddr_storage a{};
  socklen_t n = sizeof a;
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n), 0);
  return a.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port)
                                : ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
}

inline int intOption(int fd, int level, int name) {
  // Stays -1 if getsockopt fails.
  int value = -1;
  socklen_t n = sizeof value;
  EXPECT_EQ(getsockopt(fd, level, name, &value, &n), 0) << name;
  return value;
}

// A client connected from a known local port.
struct Client {
  core::UniqueFd fd;
  int localPort = 0;
};

inline Client connectTo(const char* ip, int port) {
  // Only IPv6 literals contain a colon, so it decides the family.
  bool v6 = std::strchr(ip, ':') != nullptr;
  Client c{core::UniqueFd(socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))};
  sockaddr_storage a{};
  socklen_t n;
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET6, ip, &in6->sin6_addr);
    n = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&a);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, ip, &in->sin_addr);
    n = sizeof *in;
  }
  EXPECT_EQ(connect(c.fd.get(), reinterpret_cast<sockaddr*>(&a), n), 0)
      << ip << " " << strerror(errno);
  // Must follow connect, since the socket is not bound explicitly and the kernel picks its local
  // port while connecting.
  c.localPort = boundPort(c.fd.get());
  return c;
}

inline Listener mustListen(std::string_view addressPort) {
  auto listener = Listen(addressPort);
  EXPECT_TRUE(listener.ok()) << listener.failure().text;
  // Moves the listener out of the result, so the caller owns its descriptors.
  return std::move(listener.value());
}

}  // namespace dovecote::transport
