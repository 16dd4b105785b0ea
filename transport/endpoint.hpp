#pragma once
// What a listener binds to: the host of "host:port" as an IP literal, a name
// looked up, or the wildcard.
#include <cstdint>
#include <string_view>

#include "core/failure.hpp"
#include "transport/address.hpp"

namespace dovecote::transport {

// One address and port to listen on. The wildcard listens on :: or 0.0.0.0,
// whichever the system's support allows.
struct Endpoint {
  IpAddress ip;
  std::uint32_t scope = 0;
  std::uint16_t port = 0;
  bool wildcard = false;
};

// An empty host is the wildcard; a name is looked up, and of the addresses it
// resolves to the first IPv4 one is taken, else the first. The failure reads
// "lookup NAME: REASON".
core::Result<Endpoint> ChooseEndpoint(std::string_view host, std::uint16_t port);

}  // namespace dovecote::transport
