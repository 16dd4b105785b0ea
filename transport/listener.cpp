/*
 * Opens a listening TCP socket from "host:port" text and pairs it with an epoll instance that
 * watches it. The text is split, the port parsed and the host resolved before any socket exists;
 * the endpoint then fixes the address family and the bytes to bind. Failures pass upward as
 * values, each layer adding its own context. The address reported on success is read back from the
 * kernel.
 */
#include "transport/listener.hpp"

#include <errno.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cstring>

#include "transport/backlog.hpp"
#include "transport/dual_stack.hpp"
#include "transport/endpoint.hpp"
#include "transport/socket_address.hpp"

namespace dovecote::transport {
namespace {

// Keeps two texts: the step with the system's message, such as "bind: Address already in use", and
// that message alone as the cause.
core::Failure systemFailure(std::string_view step, int err) {
  std::string message = core::SystemMessage(err);
  std::string text(step);
  text.append(": ").append(message);
  return core::Failure{std::move(text), std::move(message)};
}

// The socket address to bind; false for IPv4.
bool bindAddress(const Endpoint& endpoint, sockaddr_storage& out, socklen_t& length) {
  // Zeroing matters for the wildcard, which copies no address below: all zeros is already :: or
  // 0.0.0.0.
  out = {};
  bool v6 = endpoint.wildcard ? DualStack() : !endpoint.ip.IsV4();
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(endpoint.port);
    if (!endpoint.wildcard) std::memcpy(&in6->sin6_addr, endpoint.ip.bytes.data(), 16);
    in6->sin6_scope_id = endpoint.wildcard ? 0 : endpoint.scope;
    length = sizeof(sockaddr_in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    in->sin_port = htons(endpoint.port);
    if (!endpoint.wildcard) std::memcpy(&in->sin_addr, endpoint.ip.bytes.data() + 12, 4);
    length = sizeof(sockaddr_in);
  }
  return v6;
}

// Registers the socket with a fresh epoll instance; its failure is worded by
// the system's message alone.
core::Result<core::UniqueFd> registerReadiness(int fd) {
  core::UniqueFd poller(::epoll_create1(EPOLL_CLOEXEC));
  if (!poller) return core::Failure::Of(core::SystemMessage(errno));
  epoll_event event{};
  // Without EPOLLET this is level-triggered, so the socket keeps reporting ready while a
  // connection waits to be accepted.
  event.events = EPOLLIN;
  event.data.fd = fd;
  if (::epoll_ctl(poller.get(), EPOLL_CTL_ADD, fd, &event) != 0)
    return core::Failure::Of(core::SystemMessage(errno));
  return poller;
}

core::Result<Listener> openListener(const Endpoint& endpoint, int backlog) {
  sockaddr_storage address;
  socklen_t length = 0;
  bool v6 = bindAddress(endpoint, address, length);
  core::UniqueFd fd(
      ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) return systemFailure("socket", errno);
  int off = 0, on = 1;
  // Only the wildcard needs IPv4 clients; a system that refuses the switch
  // still serves IPv6 ones.
  if (v6) (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  // Has to come before bind to have effect; it lets a restarted server take a port whose old
  // connections are still in TIME_WAIT.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return systemFailure("setsockopt", errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
    return systemFailure("bind", errno);
  if (::listen(fd.get(), backlog) != 0) return systemFailure("listen", errno);
  auto poller = registerReadiness(fd.get());
  if (!poller) return poller.failure();
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  // With port 0 the kernel picks the port at bind, so only the bound socket can tell the real one.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0)
    return systemFailure("getsockname", errno);
  std::string text = SocketAddressText(reinterpret_cast<const sockaddr*>(&bound), boundLength);
  return Listener{std::move(fd), std::move(text), std::move(*poller)};
}

}  // namespace

core::Result<Listener> Listen(std::string_view addressPort, const ListenOptions& options) {
  auto split = SplitHostPort(addressPort);
  if (!split) return split.failure().Wrapped("listen tcp");
  // A bad port is refused before the host is looked at, so it never costs a name lookup. Failures
  // up to the lookup carry no chosen address; those from opening the socket do.
  auto port = ParsePort(split->port);
  if (!port) return port.failure().Wrapped("listen tcp");
  auto endpoint = ChooseEndpoint(split->host, *port);
  if (!endpoint) return endpoint.failure().Wrapped("listen tcp");
  // The wildcard is named as the IPv4 one whichever socket serves it.
  std::string chosen =
      endpoint->wildcard ? "0.0.0.0:" + std::to_string(*port) : AddressText(endpoint->ip, *port);
  auto listener = openListener(*endpoint, CachedBacklog(options.somaxconnPath));
  if (!listener) return listener.failure().Wrapped("listen tcp " + chosen);
  return listener;
}

}  // namespace dovecote::transport
