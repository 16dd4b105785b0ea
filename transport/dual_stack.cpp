#include "transport/dual_stack.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>

#include "core/unique_fd.hpp"
#include "transport/address.hpp"

namespace dovecote::transport {
namespace {

// The wildcard is served by one dual-stack IPv6 socket where IPv4 clients can
// reach it through mapped addresses, or where there is no IPv4 at all.
bool probeDualStack() {
  core::UniqueFd v4(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  core::UniqueFd v6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  bool mapped = false;
  int off = 0;
  if (v6 && ::setsockopt(v6.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0) {
    sockaddr_in6 probe{};
    probe.sin6_family = AF_INET6;
    IpAddress loopback = IpAddress::V4({127, 0, 0, 1});
    std::memcpy(&probe.sin6_addr, loopback.bytes.data(), 16);
    mapped = ::bind(v6.get(), reinterpret_cast<const sockaddr*>(&probe), sizeof probe) == 0;
  }
  return mapped || !v4;
}

}  // namespace

bool DualStack() {
  static std::once_flag once;
  static bool supported = false;
  std::call_once(once, [] { supported = probeDualStack(); });
  return supported;
}

}  // namespace dovecote::transport
