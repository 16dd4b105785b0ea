/*
 * Turns the host part of a listen address into the IP, scope and port to bind. An empty host
 * becomes the wildcard without any parsing, text that reads as an IP literal is taken as written,
 * and the rest goes to the system resolver. A literal or resolved address that is unspecified is
 * marked as the wildcard too.
 */
#include "transport/endpoint.hpp"

#include <errno.h>
#include <net/if.h>
#include <netdb.h>

#include <memory>
#include <string>

#include "transport/socket_address.hpp"

namespace dovecote::transport {
namespace {

// An interface of that name wins over reading the text as a decimal index. 0, meaning no scope,
// comes back for any other character or a number over 32 bits.
std::uint32_t zoneIndex(const std::string& zone) {
  if (unsigned index = ::if_nametoindex(zone.c_str())) return index;
  std::uint64_t number = 0;
  for (char c : zone) {
    if (c < '0' || c > '9') return 0;
    number = number * 10 + static_cast<unsigned>(c - '0');
    // Tested after every digit, so the 64-bit number cannot wrap however long the zone is.
    if (number > UINT32_MAX) return 0;
  }
  return static_cast<std::uint32_t>(number);
}

std::string lookupReason(int code) {
  if (code == EAI_NONAME) return "no such host";
  // This code leaves the real reason in errno, so it must be read before another call overwrites
  // it.
  if (code == EAI_SYSTEM) return core::SystemMessage(errno);
  return ::gai_strerror(code);
}

// Of the addresses a name resolves to, the first IPv4 one, else the first.
core::Result<Endpoint> resolveName(std::string_view host, std::uint16_t port) {
  std::string name(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // A name with a NUL in it would be looked up as its first part.
  int code = name.find('\0') != std::string::npos
                 ? EAI_NONAME
                 : ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (code != 0) {
    std::string reason = lookupReason(code);
    return core::Failure{"lookup " + name + ": " + reason, reason};
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  const addrinfo* chosen = nullptr;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_socktype != SOCK_STREAM || a->ai_addr == nullptr) continue;
    bool v4 = a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in);
    bool v6 = a->ai_family == AF_INET6 && a->ai_addrlen >= sizeof(sockaddr_in6);
    // IPv4 ends the search while IPv6 is only remembered: the order v6, v6, v4 gives the third,
    // and v6, v6 the first.
    if (v4) {
      chosen = a;
      break;
    }
    if (v6 && chosen == nullptr) chosen = a;
  }
  if (chosen == nullptr) return AddressFailure(host, "no suitable address found");
  Endpoint endpoint;
  endpoint.ip = IpFromSockaddr(chosen->ai_addr, &endpoint.scope);
  endpoint.port = port;
  endpoint.wildcard = endpoint.ip.IsUnspecified();
  return endpoint;
}

}  // namespace

core::Result<Endpoint> ChooseEndpoint(std::string_view host, std::uint16_t port) {
  if (host.empty()) return Endpoint{IpAddress{}, 0, port, true};
  auto literal = ParseIpLiteral(host);
  if (!literal) return resolveName(host, port);
  Endpoint endpoint{*literal, 0, port, literal->IsUnspecified()};
  if (!endpoint.ip.IsV4() && !endpoint.ip.zone.empty())
    endpoint.scope = zoneIndex(endpoint.ip.zone);
  return endpoint;
}

}  // namespace dovecote::transport
