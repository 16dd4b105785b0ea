#pragma once
// The one operation that the server offers to the command.
#include <array>
#include <string_view>

#include "core/failure.hpp"
#include "transport/address.hpp"

namespace dovecote::server {

struct StartResult {
  core::Failure err;
  int errCode;
};

// The causes of a listen failure that the command knows: the system's
// messages for EADDRINUSE and EACCES, and the port rule's reason.
inline constexpr std::string_view kAddressInUse = "address already in use";
inline constexpr std::string_view kInvalidPort = transport::kInvalidPort;
inline constexpr std::string_view kPermissionDenied = "permission denied";
inline constexpr std::array<std::string_view, 3> kKnownCauses = {kAddressInUse, kInvalidPort,
                                                                 kPermissionDenied};

// Prints the banner, then listens on address:port and serves path until
// serving fails. A failure of a known cause comes back with the bare cause
// as its whole text; any other failure comes back as reported.
StartResult StartServer(std::string_view port, std::string_view path, std::string_view address,
                        std::string_view protocolVer);

}  // namespace dovecote::server
