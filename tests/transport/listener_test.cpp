/*
 * Opens real sockets and checks both what a successful listen hands back and how a failed one is
 * worded. Successful cases ask for port 0, read the kernel's choice from the socket and build the
 * expected address from it. Failing cases compare a full message and the bare cause, which callers
 * get as separate strings.
 */
#include "transport/listener.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "transport/test_sockets.hpp"

namespace dovecote::transport {
namespace {

TEST(Listen, ReadsTheBoundAddressBack) {
  struct Case {
    std::string_view addressPort;
    std::string prefix;  // the address read back, before the kernel's port
    int family;
  };
  // A mapped IPv4 address gets an AF_INET socket and reads back in plain dotted form. An empty
  // host and either family's wildcard end on one IPv6 wildcard socket. The port text +00 reads as
  // 0.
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
    // SO_ACCEPTCONN turns 1 once listen() has succeeded, so a socket that is merely bound fails
    // here.
    EXPECT_EQ(intOption(l.fd.get(), SOL_SOCKET, SO_ACCEPTCONN), 1);
    EXPECT_EQ(intOption(l.fd.get(), SOL_SOCKET, SO_REUSEADDR), 1);
    // With SO_REUSEPORT on, a second listener that also sets it could share the port instead of
    // being told that it is taken.
    EXPECT_EQ(intOption(l.fd.get(), SOL_SOCKET, SO_REUSEPORT), 0);
    // Binding a specific IPv6 address makes the kernel switch V6ONLY back on.
    if (c.prefix == "[::]:") {
      // With V6ONLY off, the IPv6 wildcard socket takes IPv4 connections too.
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
  // Address errors quote the text as typed and port errors the port alone, so :70000 is reported
  // as 70000. Bind errors name the parsed address: a mapped IPv4 host with port 0080 appears in
  // dotted form with port 80.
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
  // This listener has to stay alive while the second one is tried, since it is what holds the
  // port.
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

}  // namespace
}  // namespace dovecote::transport
