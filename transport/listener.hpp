#pragma once
// The listening socket and the accept loop.
#include <sys/socket.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "core/unique_fd.hpp"

namespace dovecote::transport {

struct ListenOptions {
  std::string somaxconnPath = "/proc/sys/net/core/somaxconn";
};

struct Listener {
  core::UniqueFd fd;          // non-blocking, close-on-exec, listening
  std::string address;  // the bound address read back: "[::]:8000", "0.0.0.0:8000"
  core::UniqueFd readiness;   // the epoll instance the accept loop waits on for fd
};

// Opens the one listening socket for "host:port". The failure's text is the
// whole "listen tcp ..." text, its cause the innermost reason.
core::Result<Listener> Listen(std::string_view addressPort, const ListenOptions& options = {});

// Accepts connections until an accept fails in a way that is not retried.
// Every accepted socket has its options set and goes to onConnection with its
// peer address text ("127.0.0.1:54321", "[::1]:54321"). Returns the failure
// "accept tcp ADDRESS: accept4: MESSAGE".
// With setOptions false the options are left to SetConnectionOptions on the
// thread that serves the connection, so that one accepting thread does not
// make every connection's option calls in turn.
// onIdle, when given, runs whenever the loop is about to wait (for a
// connection, or before retrying a failed accept) and after every
// kAcceptBatch connections, so that connections handed over in a batch are
// never held back for long.
using OnConnection = std::function<void(core::UniqueFd socket, std::string peer)>;
inline constexpr int kAcceptBatch = 16;
core::Failure AcceptLoop(const Listener& listener, const OnConnection& onConnection,
                   bool setOptions = true, const std::function<void()>& onIdle = {});

// The options of an accepted socket, in order: TCP_NODELAY, SO_KEEPALIVE and
// the keep-alive idle time, probe interval and probe count.
void SetConnectionOptions(int fd);

// Raises the soft limit on open files to the hard limit.
void RaiseOpenFileLimit();

// The listen backlog for the contents of the somaxconn file (null when it
// cannot be read) on the kernel of the given release text ("6.1.0-18-amd64").
// Listen reads the file once per process; these are the uncached rules.
int BacklogFrom(const std::string* somaxconn, std::string_view kernelRelease);
int ReadBacklog(const std::string& somaxconnPath);

// "127.0.0.1:54321" for IPv4 and IPv4-mapped addresses, "[::1]:54321" for
// IPv6, "[fe80::1%eth0]:80" with a scope (the interface's name, or its number
// when it has none).
std::string SocketAddressText(const sockaddr* address, socklen_t length);

}  // namespace dovecote::transport
