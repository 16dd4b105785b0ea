#pragma once
// The one operation that the server offers to the command.
#include <string_view>

#include "core/failure.hpp"

namespace dovecote::server {

struct StartResult {
  core::Failure err;
  int errCode;
};

// Prints the banner, then listens on address:port and serves path until
// serving fails. The three known causes come back as failures whose whole
// text is the bare cause ("address already in use", "invalid port",
// "permission denied"); any other failure comes back as reported.
StartResult StartServer(std::string_view port, std::string_view path, std::string_view address,
                        std::string_view protocolVer);

}  // namespace dovecote::server
