/*
 * Checks the text SocketAddressText gives an IPv6 socket address as its scope changes, and for an
 * IPv4-mapped one.
 */
#include "transport/socket_address.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>

namespace dovecote::transport {
namespace {

TEST(SocketAddressText, PrintsScopesByName) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(80);
  inet_pton(AF_INET6, "fe80::1", &a.sin6_addr);
  a.sin6_scope_id = if_nametoindex("lo");
  // Captures by reference, so each call sees the latest change to the address.
  auto text = [&] { return SocketAddressText(reinterpret_cast<sockaddr*>(&a), sizeof a); };
  EXPECT_EQ(text(), "[fe80::1%lo]:80");
  // An index expected to match no interface, so the number itself is printed.
  a.sin6_scope_id = 4000000;
  EXPECT_EQ(text(), "[fe80::1%4000000]:80");
  a.sin6_scope_id = 0;
  EXPECT_EQ(text(), "[fe80::1]:80");
  inet_pton(AF_INET6, "::ffff:10.0.0.7", &a.sin6_addr);
  EXPECT_EQ(text(), "10.0.0.7:80");
}

}  // namespace
}  // namespace dovecote::transport
