/*
 * Tables for the path an address takes from text to value and back: splitting into host and port,
 * reading the port as a number, recognizing an IP literal, and printing the canonical form again.
 * Failures of the split and of the port carry a bare cause as well as a text that quotes the input
 * in front of it, and both are compared. A host that is no literal is not a failure but an empty
 * optional, which leaves it to name resolution.
 */
#include "transport/address.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace dovecote::transport {
namespace {

struct SplitCase {
  std::string_view text;
  std::string_view host;  // or the reason when failing
  std::string_view port;
  bool ok;
};

TEST(SplitHostPort, SplitsAtTheLastColonAndChecksInOrder) {
  // The failing rows pin down which complaint wins when several apply. "a[b:c:80" has a stray
  // bracket too, but the extra colon is reported. "a]b[:80" is blamed on '[' although ']' comes
  // first, so opening brackets are looked for before closing ones. "[::1]x:80" lacks a port
  // because the colon has to follow the closing bracket directly. An unbracketed "::1:8000" is
  // refused, not split at its last colon.
  constexpr SplitCase cases[] = {
      {"0.0.0.0:8000", "0.0.0.0", "8000", true},
      {":8000", "", "8000", true},
      {"localhost:", "localhost", "", true},
      {"[::1]:8000", "::1", "8000", true},
      {"[]:80", "", "80", true},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", true},
      {"[localhost]:80", "localhost", "80", true},
      {"nocolon", "missing port in address", "", false},
      {"[::1:8000", "missing ']' in address", "", false},
      {"[a[b:80", "missing ']' in address", "", false},
      {"[::1]", "missing port in address", "", false},
      {"[::1]x:80", "missing port in address", "", false},
      {"[::1]:80:90", "too many colons in address", "", false},
      {"::1:8000", "too many colons in address", "", false},
      {"127.0.0.1:9000:8000", "too many colons in address", "", false},
      {"a[b:c:80", "too many colons in address", "", false},
      {"a[b:80", "unexpected '[' in address", "", false},
      {"[a[b]:80", "unexpected '[' in address", "", false},
      {"[ab]:8[0", "unexpected '[' in address", "", false},
      {"a]b:80", "unexpected ']' in address", "", false},
      {"a]b[:80", "unexpected '[' in address", "", false},
      {"[ab]:8]0", "unexpected ']' in address", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto split = SplitHostPort(c.text);
    // The outcome is settled first, since the lines below read either the value or the failure.
    ASSERT_EQ(split.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(split->host, c.host);
      EXPECT_EQ(split->port, c.port);
    } else {
      EXPECT_EQ(split.failure().text,
                "address " + std::string(c.text) + ": " + std::string(c.host));
      EXPECT_EQ(split.failure().cause, c.host);
    }
  }
}

TEST(ParsePort, AcceptsSignsAndLeadingZerosWithinRange) {
  // An empty port means 0. The limit applies to the value, not to the number of digits, so a long
  // run of zeros before 65535 is fine.
  constexpr std::pair<std::string_view, int> good[] = {
      {"8000", 8000}, {"0", 0},  {"", 0},          {"+8080", 8080},
      {"0080", 80},   {"-0", 0}, {"65535", 65535}, {"000000000000000000000000065535", 65535},
  };
  for (auto [text, value] : good) {
    SCOPED_TRACE(std::string(text));
    auto port = ParsePort(text);
    ASSERT_TRUE(port.ok()) << port.failure().text;
    EXPECT_EQ(*port, value);
  }
}

TEST(ParsePort, RefusesOthersQuotingThePortAsTyped) {
  // 65536 is one past the largest port. A sign needs digits behind it, a negative value is refused
  // although "-0" is not, and neither blanks nor trailing letters are skipped.
  constexpr std::string_view bad[] = {"65536", "70000", "+70000", "-1",  "99999999999999999999999",
                                      "+",     "-",     "8a",     " 80", "0x50"};
  for (auto text : bad) {
    SCOPED_TRACE(std::string(text));
    auto port = ParsePort(text);
    ASSERT_FALSE(port.ok());
    EXPECT_EQ(port.failure().text, "address " + std::string(text) + ": invalid port");
    EXPECT_EQ(port.failure().cause, "invalid port");
  }
}

TEST(ParseIpLiteral, PrintsTheCanonicalForm) {
  constexpr std::pair<std::string_view, std::string_view> cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:DB8:0:0:0:0:2:1", "2001:db8::2:1"},
      {"2001:0db8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"1::", "1::"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"::127.0.0.1", "::7f00:1"},
      {"::ffff:127.0.0.1", "127.0.0.1"},
      {"::FFFF:7f00:1", "127.0.0.1"},
      {"::ffff:1.2.3.4%eth0", "1.2.3.4"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"fe80::1%2", "fe80::1%2"},
  };
  for (auto [text, printed] : cases) {
    SCOPED_TRACE(std::string(text));
    auto ip = ParseIpLiteral(text);
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(IpText(*ip), printed);
  }
}

TEST(ParseIpLiteral, LeavesEverythingElseToTheResolver) {
  constexpr std::string_view cases[] = {
      "",
      "localhost",
      "[::1]",
      "010.0.0.1",
      "1.2.3",
      "1.2.3.4.5",
      "1..2.3",
      "256.0.0.1",
      "1.2.3.4 ",
      "1.2.3.4%eth0",
      "fe80::1%",
      "1:2:3:4:5:6:7:8:9",
      "1::2::3",
      ":1::",
      "1:",
      ":::",
      "12345::",
      "1:2:3:4:5:6:7:8::",
      "::1:2:3:4:5:6:7:8",
      "g::1",
      "::1.2.3",
      "::1.2.3.04",
      "1:2:3:4:5:6:7:1.2.3.4",
      "::1.2.3.4:5",
  };
  for (auto text : cases) {
    EXPECT_FALSE(ParseIpLiteral(text).has_value()) << text;
  }
}

TEST(IpAddress, MappedAndPlainIPv4AreOneAddress) {
  EXPECT_EQ(*ParseIpLiteral("::ffff:10.1.2.3"), *ParseIpLiteral("10.1.2.3"));
  EXPECT_TRUE(ParseIpLiteral("::ffff:10.1.2.3")->IsV4());
  // Only the ::ffff: prefix marks a mapped address; the same four bytes behind plain zeros stay
  // IPv6.
  EXPECT_FALSE(ParseIpLiteral("::10.1.2.3")->IsV4());
  for (auto text : {"0.0.0.0", "::", "::ffff:0.0.0.0", "0:0::0"})
    EXPECT_TRUE(ParseIpLiteral(text)->IsUnspecified()) << text;
  for (auto text : {"::1", "0.0.0.1", "::ffff:0:1"})
    EXPECT_FALSE(ParseIpLiteral(text)->IsUnspecified()) << text;
}

TEST(AddressText, BracketsIPv6WithItsZone) {
  // The brackets keep the address's own colons apart from the one before the port, so
  // SplitHostPort can take the text apart again. A mapped address needs none, as it prints as
  // IPv4.
  constexpr std::tuple<std::string_view, int, std::string_view> cases[] = {
      {"127.0.0.1", 54321, "127.0.0.1:54321"},
      {"::ffff:127.0.0.1", 54321, "127.0.0.1:54321"},
      {"::1", 54321, "[::1]:54321"},
      {"::", 8000, "[::]:8000"},
      {"fe80::1%eth0", 8000, "[fe80::1%eth0]:8000"},
  };
  for (auto [ip, port, text] : cases)
    EXPECT_EQ(AddressText(*ParseIpLiteral(ip), static_cast<std::uint16_t>(port)), text);
}

}  // namespace
}  // namespace dovecote::transport
