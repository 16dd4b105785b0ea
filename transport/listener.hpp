#pragma once
// The listening socket.
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "core/unique_fd.hpp"

namespace dovecote::transport {

struct ListenOptions {
  std::string somaxconnPath = "/proc/sys/net/core/somaxconn";
};

struct Listener {
  core::UniqueFd fd;         // non-blocking, close-on-exec, listening
  std::string address;       // the bound address read back: "[::]:8000", "0.0.0.0:8000"
  core::UniqueFd readiness;  // the epoll instance the accept loop waits on for fd
};

// Opens the one listening socket for "host:port". The failure's text is the
// whole "listen tcp ..." text, its cause the innermost reason.
core::Result<Listener> Listen(std::string_view addressPort, const ListenOptions& options = {});

}  // namespace dovecote::transport
