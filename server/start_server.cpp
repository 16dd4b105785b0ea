#include "server/start_server.hpp"

#include <string>

#include "core/output.hpp"
#include "responder/content_types.hpp"
#include "server/file_server.hpp"
#include "transport/serve.hpp"

namespace dovecote::server {
namespace {

std::string bannerLine(std::string_view address, std::string_view port) {
  std::string line = "Serving HTTP on ";
  line.append(address).append(" port ").append(port);
  line.append(" (http://").append(address).push_back(':');
  line.append(port).append("/) ...\n");
  return line;
}

core::Failure reduced(core::Failure failure) {
  for (std::string_view known : kKnownCauses)
    if (failure.cause == known) return core::Failure::Of(std::string(known));
  return failure;
}

}  // namespace

// The protocol version could only keep HTTP/2 from being offered during TLS
// negotiation; there is no TLS listener, so no client would see it either
// way and it is taken without effect.
StartResult StartServer(std::string_view port, std::string_view path, std::string_view address,
                        std::string_view /*protocolVer*/) {
  std::string addressPort(address);
  addressPort.append(":").append(port);
  FileServer fileServer{std::string(path)};
  // Before listening, so that a listen failure's report follows the banner.
  core::WriteStdout(bannerLine(address, port));
  transport::ServerConfig config{std::move(addressPort), &fileServer, responder::DetectContentType};
  return StartResult{reduced(transport::ListenAndServe(config)), 1};
}

}  // namespace dovecote::server
