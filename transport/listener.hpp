#pragma once
// The listening socket and the accept loop.
#include <functional>
#include <string>
#include <string_view>

#include "transport/message/failure.hpp"
#include "transport/message/unique_fd.hpp"

namespace dovecote::transport {

struct ListenOptions {
  std::string somaxconnPath = "/proc/sys/net/core/somaxconn";
};

struct Listener {
  UniqueFd fd;           // non-blocking, close-on-exec, listening
  std::string address;   // the bound address read back: "[::]:8000", "0.0.0.0:8000"
};

// Opens the one listening socket for "host:port". The failure's text is the
// whole "listen tcp ..." text, its cause the innermost reason.
Result<Listener> Listen(std::string_view addressPort, const ListenOptions& options = {});

// Accepts connections until an accept fails in a way that is not retried.
// Every accepted socket has its options set and goes to onConnection with its
// peer address text ("127.0.0.1:54321", "[::1]:54321"). Returns the failure
// "accept tcp ADDRESS: accept4: MESSAGE".
using OnConnection = std::function<void(UniqueFd socket, std::string peer)>;
Failure AcceptLoop(const Listener& listener, const OnConnection& onConnection);

// Raises the soft limit on open files to the hard limit.
void RaiseOpenFileLimit();

}  // namespace dovecote::transport
