#include "transport/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace dovecote::transport {
namespace {

int boundPort(int fd) {
  sockaddr_storage a{};
  socklen_t n = sizeof a;
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n), 0);
  return a.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port)
                                : ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
}

int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t n = sizeof value;
  EXPECT_EQ(getsockopt(fd, level, name, &value, &n), 0) << name;
  return value;
}

// A client connected from a known local port.
struct Client {
  core::UniqueFd fd;
  int localPort = 0;
};

Client connectTo(const char* ip, int port) {
  bool v6 = std::strchr(ip, ':') != nullptr;
  Client c{core::UniqueFd(socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))};
  sockaddr_storage a{};
  socklen_t n;
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET6, ip, &in6->sin6_addr);
    n = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&a);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, ip, &in->sin_addr);
    n = sizeof *in;
  }
  EXPECT_EQ(connect(c.fd.get(), reinterpret_cast<sockaddr*>(&a), n), 0)
      << ip << " " << strerror(errno);
  c.localPort = boundPort(c.fd.get());
  return c;
}

Listener mustListen(std::string_view addressPort) {
  auto listener = Listen(addressPort);
  EXPECT_TRUE(listener.ok()) << listener.failure().text;
  return std::move(listener.value());
}

TEST(Listen, ReadsTheBoundAddressBack) {
  struct Case {
    std::string_view addressPort;
    std::string prefix;  // the address read back, before the kernel's port
    int family;
  };
  const Case cases[] = {
      {"127.0.0.1:0", "127.0.0.1:", AF_INET},
      {"[::1]:0", "[::1]:", AF_INET6},
      {"[::ffff:127.0.0.1]:0", "127.0.0.1:", AF_INET},
      {":0", "[::]:", AF_INET6},
      {"0.0.0.0:0", "[::]:", AF_INET6},
      {"[::]:0", "[::]:", AF_INET6},
      {":+00", "[::]:", AF_INET6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.addressPort));
    Listener l = mustListen(c.addressPort);
    ASSERT_TRUE(l.fd.valid());
    EXPECT_EQ(l.address, c.prefix + std::to_string(boundPort(l.fd.get())));
    EXPECT_NE(boundPort(l.fd.get()), 0);
    EXPECT_EQ(intOption(l.fd.get(), SOL_SOCKET, SO_DOMAIN), c.family);
    EXPECT_EQ(intOption(l.fd.get(), SOL_SOCKET, SO_ACCEPTCONN), 1);
    EXPECT_EQ(intOption(l.fd.get(), SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(intOption(l.fd.get(), SOL_SOCKET, SO_REUSEPORT), 0);
    // Binding a specific IPv6 address makes the kernel switch V6ONLY back on.
    if (c.prefix == "[::]:") {
      EXPECT_EQ(intOption(l.fd.get(), IPPROTO_IPV6, IPV6_V6ONLY), 0);
    }
    EXPECT_TRUE(fcntl(l.fd.get(), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(l.fd.get(), F_GETFD) & FD_CLOEXEC);
  }
}

TEST(Listen, WordsFailuresWithTheirCause) {
  struct Case {
    std::string_view addressPort;
    std::string_view text;
    std::string_view cause;
  };
  constexpr Case cases[] = {
      {"::1:8000", "listen tcp: address ::1:8000: too many colons in address",
       "too many colons in address"},
      {"127.0.0.1:9000:8000", "listen tcp: address 127.0.0.1:9000:8000: too many colons in address",
       "too many colons in address"},
      {"[::1:8000", "listen tcp: address [::1:8000: missing ']' in address",
       "missing ']' in address"},
      {":70000", "listen tcp: address 70000: invalid port", "invalid port"},
      {"[::1]:+70000", "listen tcp: address +70000: invalid port", "invalid port"},
      {"192.0.2.1:0", "listen tcp 192.0.2.1:0: bind: cannot assign requested address",
       "cannot assign requested address"},
      {"[::ffff:192.0.2.1]:0080", "listen tcp 192.0.2.1:80: bind: cannot assign requested address",
       "cannot assign requested address"},
      {"[2001:db8::1]:0", "listen tcp [2001:db8::1]:0: bind: cannot assign requested address",
       "cannot assign requested address"},
  };
  for (const auto& c : cases) {
    auto l = Listen(c.addressPort);
    ASSERT_FALSE(l.ok()) << c.addressPort;
    EXPECT_EQ(l.failure().text, c.text);
    EXPECT_EQ(l.failure().cause, c.cause);
  }
}

TEST(Listen, TakenPortIsAddressAlreadyInUse) {
  Listener first = mustListen("127.0.0.1:0");
  std::string port = std::to_string(boundPort(first.fd.get()));
  auto second = Listen("127.0.0.1:" + port);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.failure().text,
            "listen tcp 127.0.0.1:" + port + ": bind: address already in use");
  EXPECT_EQ(second.failure().cause, "address already in use");

  // The wildcard is named as the IPv4 one even though an IPv6 socket serves it.
  Listener wildcard = mustListen(":0");
  port = std::to_string(boundPort(wildcard.fd.get()));
  auto again = Listen(":" + port);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.failure().text, "listen tcp 0.0.0.0:" + port + ": bind: address already in use");
}

TEST(Listen, ZoneNamesTheInterface) {
  // fe80::1 is not on the loopback interface, so bind refuses; the text keeps
  // the zone as typed.
  auto l = Listen("[fe80::1%lo]:0");
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.failure().text, "listen tcp [fe80::1%lo]:0: bind: cannot assign requested address");
}

std::string withPort(std::string_view ip, int port) {
  std::string s(ip);
  return s + ":" + std::to_string(port);
}

TEST(AcceptLoop, HandsOverEachConnectionWithOptionsAndPeer) {
  Listener l = mustListen(":0");
  int port = boundPort(l.fd.get());
  // The clients wait in the backlog until the loop runs on this thread.
  Client v4 = connectTo("127.0.0.1", port);
  Client v6 = connectTo("::1", port);
  std::vector<std::string> peers;
  core::Failure end = AcceptLoop(l, [&](core::UniqueFd socket, std::string peer) {
    peers.push_back(peer);
    int fd = socket.get();
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 9);
    // A listener that is shut down fails the next accept for good.
    if (peers.size() == 2) shutdown(l.fd.get(), SHUT_RDWR);
  });
  EXPECT_EQ(peers, (std::vector<std::string>{withPort("127.0.0.1", v4.localPort),
                                             withPort("[::1]", v6.localPort)}));
  EXPECT_EQ(end.text, "accept tcp [::]:" + std::to_string(port) + ": accept4: invalid argument");
  EXPECT_EQ(end.cause, "invalid argument");
}

TEST(AcceptLoop, WaitsForConnectionsThatComeLater) {
  Listener l = mustListen("127.0.0.1:0");
  int port = boundPort(l.fd.get());
  std::vector<std::string> peers;
  Client late;
  std::thread client([&] { late = connectTo("127.0.0.1", port); });
  core::Failure end = AcceptLoop(l, [&](core::UniqueFd, std::string peer) {
    peers.push_back(peer);
    shutdown(l.fd.get(), SHUT_RDWR);
  });
  client.join();
  EXPECT_EQ(peers, std::vector<std::string>{withPort("127.0.0.1", late.localPort)});
  EXPECT_EQ(end.cause, "invalid argument");
}

TEST(SocketAddressText, PrintsScopesByName) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(80);
  inet_pton(AF_INET6, "fe80::1", &a.sin6_addr);
  a.sin6_scope_id = if_nametoindex("lo");
  auto text = [&] { return SocketAddressText(reinterpret_cast<sockaddr*>(&a), sizeof a); };
  EXPECT_EQ(text(), "[fe80::1%lo]:80");
  a.sin6_scope_id = 4000000;
  EXPECT_EQ(text(), "[fe80::1%4000000]:80");
  a.sin6_scope_id = 0;
  EXPECT_EQ(text(), "[fe80::1]:80");
  inet_pton(AF_INET6, "::ffff:10.0.0.7", &a.sin6_addr);
  EXPECT_EQ(text(), "10.0.0.7:80");
}

struct BacklogCase {
  const char* content;  // null: no file
  int modern;           // on a 6.1 kernel
  int old;              // on a 4.0 kernel
};

TEST(Backlog, FollowsTheFirstFieldOfTheFile) {
  constexpr BacklogCase cases[] = {
      {"4096\n", 4096, 4096},
      {"  \t4096 1 2\nignored\n", 4096, 4096},
      {"\r300", 300, 300},
      {"4096abc", 4096, 4096},
      {"65535", 65535, 65535},
      {"65536", 65536, 65535},
      {"16777214", 16777214, 65535},
      {"16777215", 128, 128},
      {"99999999999999999999999", 128, 128},
      {"0", 128, 128},
      {"-5", 128, 128},
      {"abc", 128, 128},
      {"", 128, 128},
      {"\n4096", 128, 128},
      {nullptr, 128, 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(no file)");
    std::string content = c.content ? c.content : "";
    const std::string* file = c.content ? &content : nullptr;
    EXPECT_EQ(BacklogFrom(file, "6.1.0-18-amd64"), c.modern);
    EXPECT_EQ(BacklogFrom(file, "4.0.9"), c.old);
  }
}

TEST(Backlog, CapsLargeNumbersBeforeKernel41) {
  const std::string big = "100000";
  constexpr std::pair<std::string_view, int> cases[] = {
      {"4.1.0", 100000}, {"4.1", 100000},   {"10.0.3", 100000}, {"5.15.0-generic", 100000},
      {"4.0.9", 65535},  {"3.19.0", 65535}, {"4", 65535},       {"", 65535},
  };
  for (auto [release, backlog] : cases) EXPECT_EQ(BacklogFrom(&big, release), backlog) << release;
}

TEST(Backlog, ReadsTheFileItIsGiven) {
  auto dir = std::filesystem::temp_directory_path() / ("backlog-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "somaxconn") << "1024\n";
  EXPECT_EQ(ReadBacklog((dir / "somaxconn").string()), 1024);
  EXPECT_EQ(ReadBacklog((dir / "missing").string()), 128);
  EXPECT_EQ(ReadBacklog(dir.string()), 128);  // a directory cannot be read
  std::filesystem::remove_all(dir);
}

TEST(RaiseOpenFileLimit, LiftsTheSoftLimitToTheHardOne) {
  rlimit before;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  lowered.rlim_cur = std::min<rlim_t>(before.rlim_max, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  RaiseOpenFileLimit();
  rlimit after;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
}

}  // namespace
}  // namespace dovecote::transport
