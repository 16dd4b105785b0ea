/*
 * Turns a socket address into text in two steps: SocketAddressText checks family and length and
 * reads the port, then IpFromSockaddr copies the address bytes and takes an IPv6 zone from
 * zoneName.
 */
#include "transport/socket_address.hpp"

#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <cstring>

namespace dovecote::transport {
namespace {

std::string zoneName(std::uint32_t scope) {
  if (scope == 0) return {};
  char name[IF_NAMESIZE];
  if (::if_indextoname(scope, name) != nullptr) return name;
  return std::to_string(scope);
}

}  // namespace

// Every family but AF_INET is read as IPv6 and no length is checked, so callers must check both
// first. For IPv4, *scope stays unwritten.
IpAddress IpFromSockaddr(const sockaddr* address, std::uint32_t* scope) {
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    std::array<std::uint8_t, 4> octets;
    std::memcpy(octets.data(), &in->sin_addr, 4);
    return IpAddress::V4(octets);
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
  IpAddress ip;
  std::memcpy(ip.bytes.data(), &in6->sin6_addr, 16);
  if (scope != nullptr) *scope = in6->sin6_scope_id;
  if (!ip.IsV4()) ip.zone = zoneName(in6->sin6_scope_id);
  return ip;
}

std::string SocketAddressText(const sockaddr* address, socklen_t length) {
  std::uint16_t port = 0;
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    // Ports are stored in network byte order: bytes 0x1F 0x90 become 8080.
    port = ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
  } else if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    port = ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
  } else {
    return {};
  }
  return AddressText(IpFromSockaddr(address, nullptr), port);
}

}  // namespace dovecote::transport
