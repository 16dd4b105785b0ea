#pragma once
// Socket addresses as the system hands them over, turned into addresses and
// texts.
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "transport/address.hpp"

namespace dovecote::transport {

// The address of an IPv4 or IPv6 socket address; an IPv6 one keeps its scope
// in scope (when given) and names it in the address's zone.
IpAddress IpFromSockaddr(const sockaddr* address, std::uint32_t* scope);

// "127.0.0.1:54321" for IPv4 and IPv4-mapped addresses, "[::1]:54321" for
// IPv6, "[fe80::1%eth0]:80" with a scope (the interface's name, or its number
// when it has none).
std::string SocketAddressText(const sockaddr* address, socklen_t length);

}  // namespace dovecote::transport
