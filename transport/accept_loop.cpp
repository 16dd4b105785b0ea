/*
 * Takes connections off a listening socket and hands each one, with its peer's address text, to a
 * callback. AcceptLoop keeps accepting until the queue is empty, then blocks in waitReadable until
 * more arrive. Resource shortages are retried after a growing delay, while other lasting errors
 * end the loop and become its return value. The idle callback marks the points where a batch
 * should be passed on.
 */
#include "transport/accept_loop.hpp"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "core/output.hpp"
#include "transport/socket_address.hpp"

namespace dovecote::transport {
namespace {

constexpr int kKeepAliveSeconds = 15;
constexpr int kKeepAliveProbes = 9;
constexpr int kFirstRetryMs = 5;
constexpr int kMaxRetryMs = 1000;

// EMFILE and ENFILE can clear once descriptors are closed, so they are worth a retry.
bool isTemporary(int err) { return err == EMFILE || err == ENFILE || err == ETIMEDOUT; }

std::string delayText(int ms) {
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

// Waits until a connection is pending; a failure is worded by the system's
// message alone, like that of the registration.
std::optional<core::Failure> waitReadable(const Listener& listener) {
  for (;;) {
    int n;
    if (listener.readiness) {
      epoll_event event;
      n = ::epoll_wait(listener.readiness.get(), &event, 1, -1);
    } else {
      pollfd p{listener.fd.get(), POLLIN, 0};
      n = ::poll(&p, 1, -1);
    }
    // The timeout is infinite, so a return without error means something is ready; only an
    // interrupted wait goes round again.
    if (n >= 0) return std::nullopt;
    if (errno != EINTR)
      return core::Failure::Of(core::SystemMessage(errno))
          .Wrapped("accept tcp " + listener.address);
  }
}

}  // namespace

// A failing keep-alive setting leaves the rest unset: they would only tune a
// keep-alive that is not fully in force.
void SetConnectionOptions(int fd) {
  // The same 15 seconds serve as idle time and probe interval: a silent peer is given up after
  // about 15 + 9 * 15 = 150 seconds.
  int on = 1, seconds = kKeepAliveSeconds, probes = kKeepAliveProbes;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds) != 0) return;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds) != 0) return;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

core::Failure AcceptLoop(const Listener& listener, const OnConnection& onConnection,
                         bool setOptions, const std::function<void()>& onIdle) {
  // Loads the local time zone now: once descriptors run out, the first
  // diagnostic line could not open it.
  ::tzset();
  int delayMs = 0;
  int batch = 0;
  auto idle = [&] {
    batch = 0;
    if (onIdle) onIdle();
  };
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd = ::accept4(listener.fd.get(), reinterpret_cast<sockaddr*>(&peer), &length,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      delayMs = 0;
      // Takes ownership before anything else runs, so the descriptor is closed even if a later
      // step throws.
      core::UniqueFd socket(fd);
      if (setOptions) SetConnectionOptions(fd);
      onConnection(std::move(socket),
                   SocketAddressText(reinterpret_cast<sockaddr*>(&peer), length));
      if (++batch == kAcceptBatch) idle();
      continue;
    }
    // Saved at once, because idle and the calls after it may overwrite errno.
    int err = errno;
    // Concerns one call or one connection that is already gone, so the next accept follows without
    // a pause.
    if (err == EINTR || err == ECONNABORTED) continue;
    idle();
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (auto failure = waitReadable(listener)) return *failure;
      continue;
    }
    std::string message = core::SystemMessage(err);
    std::string text = "accept tcp " + listener.address + ": accept4: " + message;
    if (!isTemporary(err)) return core::Failure{std::move(text), std::move(message)};
    // Doubles from 5 ms: 5, 10, 20 and so on to 640, then 1000. Only a successful accept sets it
    // back to 0.
    delayMs = delayMs == 0 ? kFirstRetryMs : std::min(delayMs * 2, kMaxRetryMs);
    core::LogError("http: Accept error: " + text + "; retrying in " + delayText(delayMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  }
}

}  // namespace dovecote::transport
