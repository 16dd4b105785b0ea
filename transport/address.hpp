#pragma once
// The listen address text and IP address texts, without any socket: splitting
// "host:port", the port rule, IPv4 and IPv6 literals, and the printed forms.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"

namespace dovecote::transport {

// A failed address check: text "address TEXT: REASON", cause REASON.
core::Failure AddressFailure(std::string_view text, std::string_view reason);

struct HostPort {
  std::string_view host;  // views into the text that was split
  std::string_view port;
};

// Splits at the last ":"; a host in square brackets may hold colons. The
// failure is an address check on the whole text.
core::Result<HostPort> SplitHostPort(std::string_view addressPort);

// The reason of a port that breaks the port rule.
inline constexpr std::string_view kInvalidPort = "invalid port";

// An optional sign, then decimal digits; empty is 0. Anything outside 0 to
// 65535 fails with "address PORT: invalid port", the port as typed.
core::Result<std::uint16_t> ParsePort(std::string_view port);

// An IP address. IPv4 addresses are held in their IPv4-mapped form
// (::ffff:a.b.c.d), so a mapped IPv6 literal and the plain IPv4 literal are
// one value, and both print and listen as IPv4.
struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};
  std::string zone;  // IPv6 only: an interface name or number, as typed

  static IpAddress V4(std::array<std::uint8_t, 4> octets);
  bool IsV4() const;
  bool IsUnspecified() const;  // 0.0.0.0 or ::
  std::array<std::uint8_t, 4> v4() const;
  bool operator==(const IpAddress&) const = default;
};

// Four decimal fields 0 to 255 without leading zeros, or an IPv6 address
// optionally followed by "%" and a non-empty zone. Anything else (a host name,
// 010.0.0.1, a zone on IPv4) is no literal.
std::optional<IpAddress> ParseIpLiteral(std::string_view text);

// Dotted IPv4 for IPv4 and IPv4-mapped addresses, otherwise the RFC 5952 form
// (lower case, no leading zeros, the longest run of two or more zero groups,
// the first of equals, as "::"), then "%" and the zone if there is one.
std::string IpText(const IpAddress& ip);

// "IP:PORT", the IP in square brackets when it holds a ":".
std::string AddressText(const IpAddress& ip, std::uint16_t port);

}  // namespace dovecote::transport
