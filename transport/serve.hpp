#pragma once
// The HTTP server: one listener, the accept loop on the calling thread, one
// event loop per core for the connections.
#include <string>

#include "core/failure.hpp"
#include "transport/handler.hpp"
#include "transport/reply_framing.hpp"

namespace dovecote::transport {

struct ServerConfig {
  std::string addressPort;  // "0.0.0.0:8000", as typed
  Handler* handler = nullptr;
  // Content type of a body whose handler names none.
  DetectFn detect = nullptr;
};

// Listens and serves; returns only when serving fails.
core::Failure ListenAndServe(const ServerConfig& config);

}  // namespace dovecote::transport
