#include "transport/listener.hpp"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "transport/address.hpp"
#include "core/output.hpp"

namespace dovecote::transport {
namespace {

constexpr int kDefaultBacklog = 128;
constexpr int kKeepAliveSeconds = 15;
constexpr int kKeepAliveProbes = 9;
constexpr int kFirstRetryMs = 5;
constexpr int kMaxRetryMs = 1000;

// One address and port to listen on. The wildcard listens on :: or 0.0.0.0,
// whichever the system's support allows.
struct Endpoint {
  IpAddress ip;
  std::uint32_t scope = 0;
  std::uint16_t port = 0;
  bool wildcard = false;
};

core::Failure systemFailure(std::string_view step, int err) {
  std::string message = core::SystemMessage(err);
  std::string text(step);
  text.append(": ").append(message);
  return core::Failure{std::move(text), std::move(message)};
}

// The wildcard is served by one dual-stack IPv6 socket where IPv4 clients can
// reach it through mapped addresses, or where there is no IPv4 at all.
bool probeDualStack() {
  core::UniqueFd v4(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  core::UniqueFd v6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  bool mapped = false;
  int off = 0;
  if (v6 && ::setsockopt(v6.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0) {
    sockaddr_in6 probe{};
    probe.sin6_family = AF_INET6;
    IpAddress loopback = IpAddress::V4({127, 0, 0, 1});
    std::memcpy(&probe.sin6_addr, loopback.bytes.data(), 16);
    mapped = ::bind(v6.get(), reinterpret_cast<const sockaddr*>(&probe), sizeof probe) == 0;
  }
  return mapped || !v4;
}

bool dualStack() {
  static std::once_flag once;
  static bool supported = false;
  std::call_once(once, [] { supported = probeDualStack(); });
  return supported;
}

int cachedBacklog(const std::string& path) {
  static std::once_flag once;
  static int backlog = kDefaultBacklog;
  std::call_once(once, [&] { backlog = ReadBacklog(path); });
  return backlog;
}

std::uint32_t zoneIndex(const std::string& zone) {
  if (unsigned index = ::if_nametoindex(zone.c_str())) return index;
  std::uint64_t number = 0;
  for (char c : zone) {
    if (c < '0' || c > '9') return 0;
    number = number * 10 + static_cast<unsigned>(c - '0');
    if (number > UINT32_MAX) return 0;
  }
  return static_cast<std::uint32_t>(number);
}

std::string zoneName(std::uint32_t scope) {
  if (scope == 0) return {};
  char name[IF_NAMESIZE];
  if (::if_indextoname(scope, name) != nullptr) return name;
  return std::to_string(scope);
}

IpAddress fromSockaddr(const sockaddr* address, std::uint32_t* scope) {
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    std::array<std::uint8_t, 4> octets;
    std::memcpy(octets.data(), &in->sin_addr, 4);
    return IpAddress::V4(octets);
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
  IpAddress ip;
  std::memcpy(ip.bytes.data(), &in6->sin6_addr, 16);
  if (scope != nullptr) *scope = in6->sin6_scope_id;
  if (!ip.IsV4()) ip.zone = zoneName(in6->sin6_scope_id);
  return ip;
}

std::string lookupReason(int code) {
  if (code == EAI_NONAME) return "no such host";
  if (code == EAI_SYSTEM) return core::SystemMessage(errno);
  return ::gai_strerror(code);
}

// Of the addresses a name resolves to, the first IPv4 one, else the first.
core::Result<Endpoint> resolveName(std::string_view host, std::uint16_t port) {
  std::string name(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // A name with a NUL in it would be looked up as its first part.
  int code = name.find('\0') != std::string::npos
                 ? EAI_NONAME
                 : ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (code != 0) {
    std::string reason = lookupReason(code);
    return core::Failure{"lookup " + name + ": " + reason, reason};
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  const addrinfo* chosen = nullptr;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_socktype != SOCK_STREAM || a->ai_addr == nullptr) continue;
    bool v4 = a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in);
    bool v6 = a->ai_family == AF_INET6 && a->ai_addrlen >= sizeof(sockaddr_in6);
    if (v4) {
      chosen = a;
      break;
    }
    if (v6 && chosen == nullptr) chosen = a;
  }
  if (chosen == nullptr) return AddressFailure(host, "no suitable address found");
  Endpoint endpoint;
  endpoint.ip = fromSockaddr(chosen->ai_addr, &endpoint.scope);
  endpoint.port = port;
  endpoint.wildcard = endpoint.ip.IsUnspecified();
  return endpoint;
}

core::Result<Endpoint> chooseEndpoint(std::string_view host, std::uint16_t port) {
  if (host.empty()) return Endpoint{IpAddress{}, 0, port, true};
  auto literal = ParseIpLiteral(host);
  if (!literal) return resolveName(host, port);
  Endpoint endpoint{*literal, 0, port, literal->IsUnspecified()};
  if (!endpoint.ip.IsV4() && !endpoint.ip.zone.empty())
    endpoint.scope = zoneIndex(endpoint.ip.zone);
  return endpoint;
}

// The socket address to bind; false for IPv4.
bool bindAddress(const Endpoint& endpoint, sockaddr_storage& out, socklen_t& length) {
  out = {};
  bool v6 = endpoint.wildcard ? dualStack() : !endpoint.ip.IsV4();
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
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return systemFailure("setsockopt", errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
    return systemFailure("bind", errno);
  if (::listen(fd.get(), backlog) != 0) return systemFailure("listen", errno);
  auto poller = registerReadiness(fd.get());
  if (!poller) return poller.failure();
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0)
    return systemFailure("getsockname", errno);
  std::string text = SocketAddressText(reinterpret_cast<const sockaddr*>(&bound), boundLength);
  return Listener{std::move(fd), std::move(text), std::move(*poller)};
}

}  // namespace

// A failing keep-alive setting leaves the rest unset: they would only tune a
// keep-alive that is not fully in force.
void SetConnectionOptions(int fd) {
  int on = 1, seconds = kKeepAliveSeconds, probes = kKeepAliveProbes;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds) != 0) return;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds) != 0) return;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

namespace {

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
    if (n >= 0) return std::nullopt;
    if (errno != EINTR)
      return core::Failure::Of(core::SystemMessage(errno)).Wrapped("accept tcp " + listener.address);
  }
}

// Reads the decimal number at the front of text and drops it; -1 for none.
int takeNumber(std::string_view& text) {
  int value = 0;
  size_t n = 0;
  for (; n < text.size() && n < 6 && text[n] >= '0' && text[n] <= '9'; ++n)
    value = value * 10 + (text[n] - '0');
  text.remove_prefix(n);
  return n == 0 ? -1 : value;
}

// A release text that does not begin with "MAJOR.MINOR" counts as old, where a
// large backlog would wrap around to a small one.
bool kernelAtLeast(std::string_view release, int major, int minor) {
  int gotMajor = takeNumber(release);
  if (gotMajor < 0 || release.empty() || release.front() != '.') return false;
  release.remove_prefix(1);
  int gotMinor = takeNumber(release);
  if (gotMinor < 0) return false;
  return gotMajor != major ? gotMajor > major : gotMinor >= minor;
}

}  // namespace

core::Result<Listener> Listen(std::string_view addressPort, const ListenOptions& options) {
  auto split = SplitHostPort(addressPort);
  if (!split) return split.failure().Wrapped("listen tcp");
  auto port = ParsePort(split->port);
  if (!port) return port.failure().Wrapped("listen tcp");
  auto endpoint = chooseEndpoint(split->host, *port);
  if (!endpoint) return endpoint.failure().Wrapped("listen tcp");
  // The wildcard is named as the IPv4 one whichever socket serves it.
  std::string chosen =
      endpoint->wildcard ? "0.0.0.0:" + std::to_string(*port) : AddressText(endpoint->ip, *port);
  auto listener = openListener(*endpoint, cachedBacklog(options.somaxconnPath));
  if (!listener) return listener.failure().Wrapped("listen tcp " + chosen);
  return listener;
}

core::Failure AcceptLoop(const Listener& listener, const OnConnection& onConnection, bool setOptions,
                   const std::function<void()>& onIdle) {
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
      core::UniqueFd socket(fd);
      if (setOptions) SetConnectionOptions(fd);
      onConnection(std::move(socket),
                   SocketAddressText(reinterpret_cast<sockaddr*>(&peer), length));
      if (++batch == kAcceptBatch) idle();
      continue;
    }
    int err = errno;
    if (err == EINTR || err == ECONNABORTED) continue;
    idle();
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (auto failure = waitReadable(listener)) return *failure;
      continue;
    }
    std::string message = core::SystemMessage(err);
    std::string text = "accept tcp " + listener.address + ": accept4: " + message;
    if (!isTemporary(err)) return core::Failure{std::move(text), std::move(message)};
    delayMs = delayMs == 0 ? kFirstRetryMs : std::min(delayMs * 2, kMaxRetryMs);
    core::LogError("http: Accept error: " + text + "; retrying in " + delayText(delayMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  }
}

void RaiseOpenFileLimit() {
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

int BacklogFrom(const std::string* somaxconn, std::string_view kernelRelease) {
  if (somaxconn == nullptr) return kDefaultBacklog;
  std::string_view line(*somaxconn);
  line = line.substr(0, line.find('\n'));
  size_t start = line.find_first_not_of(" \t\r");
  if (start == std::string_view::npos) return kDefaultBacklog;
  line.remove_prefix(start);
  constexpr std::uint32_t kTooLarge = 16777215;
  std::uint32_t n = 0;
  size_t digits = 0;
  for (; digits < line.size() && line[digits] >= '0' && line[digits] <= '9'; ++digits)
    n = std::min<std::uint32_t>(n * 10 + static_cast<std::uint32_t>(line[digits] - '0'), kTooLarge);
  if (digits == 0 || n == 0 || n >= kTooLarge) return kDefaultBacklog;
  // Kernels before 4.1 keep the backlog in 16 bits.
  if (n > 65535 && !kernelAtLeast(kernelRelease, 4, 1)) return 65535;
  return static_cast<int>(n);
}

int ReadBacklog(const std::string& somaxconnPath) {
  utsname names{};
  std::string_view release = ::uname(&names) == 0 ? names.release : "";
  core::UniqueFd fd(::open(somaxconnPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return BacklogFrom(nullptr, release);
  std::string content;
  char buffer[512];
  // The first line is all that counts; a few kilobytes hold any real one.
  while (content.size() < 4096) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return BacklogFrom(nullptr, release);
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  return BacklogFrom(&content, release);
}

std::string SocketAddressText(const sockaddr* address, socklen_t length) {
  std::uint16_t port = 0;
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    port = ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
  } else if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    port = ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
  } else {
    return {};
  }
  return AddressText(fromSockaddr(address, nullptr), port);
}

}  // namespace dovecote::transport
