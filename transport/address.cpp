/*
 * Splits "host:port" text, parses ports and IP literals, and writes addresses back as text. An
 * IpAddress keeps both families in 16 bytes: IPv4 sits in the last four, behind the mapped prefix
 * that IsV4 compares. SplitHostPort and ParsePort report bad input as a failure built by
 * AddressFailure, whereas ParseIpLiteral just returns nothing. In the other direction AddressText
 * builds on IpText and adds the brackets that SplitHostPort takes off.
 */
#include "transport/address.hpp"

#include <algorithm>

#include "core/hex.hpp"

namespace dovecote::transport {
namespace {

constexpr std::string_view kMissingPort = "missing port in address";
constexpr std::string_view kTooManyColons = "too many colons in address";
constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Checks the bracket rules in their fixed order; on success, host and the
// positions before which no "[" resp. "]" may stand are set.
std::optional<std::string_view> bracketReason(std::string_view text, size_t lastColon,
                                              std::string_view& host, size_t& from, size_t& after) {
  // front() needs non-empty text, which holds because the caller has already found a colon in it.
  if (text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return "missing ']' in address";
    if (close + 1 == text.size()) return kMissingPort;
    // For "[::1]:80" the bracket closes at 4 and the last colon is at 5, so they adjoin.
    // "[::1]::80" has too many colons, and "[::1]x:80" lacks a port.
    if (close + 1 != lastColon) return text[close + 1] == ':' ? kTooManyColons : kMissingPort;
    host = text.substr(1, close - 1);
    from = 1;
    after = close + 1;
    return std::nullopt;
  }
  host = text.substr(0, lastColon);
  if (host.find(':') != std::string_view::npos) return kTooManyColons;
  return std::nullopt;
}

std::optional<std::array<std::uint8_t, 4>> parseV4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  for (size_t field = 0; field < 4; ++field) {
    if (field > 0) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    size_t n = 0;
    int value = 0;
    while (n < s.size() && n < 4 && isDigit(s[n])) value = value * 10 + (s[n++] - '0');
    // Up to four digits are read so that a fourth one is noticed and refused. A leading zero is
    // refused too: "0" passes, "01" does not.
    if (n == 0 || n > 3 || value > 255 || (n > 1 && s[0] == '0')) return std::nullopt;
    out[field] = static_cast<std::uint8_t>(value);
    s.remove_prefix(n);
  }
  if (!s.empty()) return std::nullopt;
  return out;
}

// Reads the groups of an IPv6 address; "::" may stand once and must stand for
// at least one zero group; a dotted IPv4 tail takes the last two groups.
std::optional<std::array<std::uint8_t, 16>> parseV6(std::string_view s) {
  std::array<std::uint16_t, 8> groups{};
  int count = 0;
  int ellipsis = -1;
  size_t i = 0;
  if (s.substr(0, 2) == "::") {
    ellipsis = 0;
    i = 2;
  }
  while (i < s.size()) {
    if (count == 8) return std::nullopt;
    size_t j = i;
    unsigned value = 0;
    // Reads at most five digits, enough to detect a group longer than four without value
    // overflowing.
    while (j < s.size() && j - i < 5 && core::HexValue(s[j]) >= 0)
      value = value * 16 + core::HexValue(s[j++]);
    if (j < s.size() && s[j] == '.') {
      // The digits just read as hexadecimal belong to a decimal field, so parsing restarts at i.
      // The tail fills two groups, hence at most six may come before it.
      auto v4 = count <= 6 ? parseV4(s.substr(i)) : std::nullopt;
      if (!v4) return std::nullopt;
      groups[count++] = static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]);
      groups[count++] = static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]);
      i = s.size();
      break;
    }
    if (j == i || j - i > 4) return std::nullopt;
    groups[count++] = static_cast<std::uint16_t>(value);
    i = j;
    if (i == s.size()) break;
    // A group must be followed by a colon and something more, so "1:" fails while "1::" goes on to
    // the ellipsis check.
    if (s[i] != ':' || i + 1 == s.size()) return std::nullopt;
    ++i;
    if (s[i] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = count;
      ++i;
    }
  }
  // Without "::" all eight groups must be written out; with it at most seven, as it stands for at
  // least one.
  if (ellipsis < 0 ? count != 8 : count == 8) return std::nullopt;
  if (ellipsis >= 0) {
    int moved = count - ellipsis;
    // Shifts the groups after "::" to the end and zeroes the gap. For "fe80::1", count is 2 and
    // ellipsis 1, so the 1 moves to group 7 and groups 1 to 6 become zero. Copying backward keeps
    // overlapping groups intact.
    std::copy_backward(groups.begin() + ellipsis, groups.begin() + count, groups.end());
    std::fill(groups.begin() + ellipsis, groups.end() - moved, 0);
  }
  std::array<std::uint8_t, 16> bytes{};
  for (int g = 0; g < 8; ++g) {
    bytes[2 * g] = static_cast<std::uint8_t>(groups[g] >> 8);
    bytes[2 * g + 1] = static_cast<std::uint8_t>(groups[g] & 0xff);
  }
  return bytes;
}

std::string v6Text(const std::array<std::uint8_t, 16>& b) {
  std::array<unsigned, 8> g{};
  for (int i = 0; i < 8; ++i) g[i] = static_cast<unsigned>(b[2 * i] << 8 | b[2 * i + 1]);
  // The longest run of zero groups, the first of equal runs; a lone zero group
  // stays as "0".
  int bestStart = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    // Steps over one non-zero group, or past the whole zero run just measured.
    i = j == i ? i + 1 : j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    // No separator after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned digit = (g[i] >> shift) & 0xf;
      // Drops leading zeros but keeps the last digit, so a zero group prints as "0".
      if (digit == 0 && !started && shift != 0) continue;
      out += core::kLowerHexDigits[digit];
      started = true;
    }
  }
  return out;
}

}  // namespace

// Carries the full sentence and the bare reason separately.
core::Failure AddressFailure(std::string_view text, std::string_view reason) {
  std::string full = "address ";
  full.append(text).append(": ").append(reason);
  return core::Failure{std::move(full), std::string(reason)};
}

core::Result<HostPort> SplitHostPort(std::string_view text) {
  size_t lastColon = text.rfind(':');
  if (lastColon == std::string_view::npos) return AddressFailure(text, kMissingPort);
  std::string_view host;
  size_t from = 0;   // no "[" at or after this position
  size_t after = 0;  // no "]" at or after this position
  if (auto reason = bracketReason(text, lastColon, host, from, after))
    return AddressFailure(text, *reason);
  if (text.find('[', from) != std::string_view::npos)
    return AddressFailure(text, "unexpected '[' in address");
  if (text.find(']', after) != std::string_view::npos)
    return AddressFailure(text, "unexpected ']' in address");
  return HostPort{host, text.substr(lastColon + 1)};
}

core::Result<std::uint16_t> ParsePort(std::string_view port) {
  std::string_view digits = port;
  bool negative = false;
  // A sign is accepted, but a minus only before zero: "+80" gives 80, "-0" gives 0 and "-1" fails.
  // Empty text gives port 0.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
    if (digits.empty()) return AddressFailure(port, kInvalidPort);
  }
  // Saturates far above the range, so that any overlong number fails alike.
  std::uint32_t value = 0;
  for (char c : digits) {
    if (!isDigit(c)) return AddressFailure(port, kInvalidPort);
    // Capped at 1048576, so the next value * 10 + 9 still fits in 32 bits.
    value = std::min<std::uint32_t>(value * 10 + static_cast<std::uint32_t>(c - '0'), 1u << 20);
  }
  if (value > 65535 || (negative && value != 0)) return AddressFailure(port, kInvalidPort);
  return static_cast<std::uint16_t>(value);
}

IpAddress IpAddress::V4(std::array<std::uint8_t, 4> octets) {
  IpAddress ip;
  std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), ip.bytes.begin());
  std::copy(octets.begin(), octets.end(), ip.bytes.begin() + 12);
  return ip;
}

bool IpAddress::IsV4() const {
  return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin());
}

bool IpAddress::IsUnspecified() const {
  auto tail = IsV4() ? bytes.begin() + 12 : bytes.begin();
  return std::all_of(tail, bytes.end(), [](std::uint8_t b) { return b == 0; });
}

std::array<std::uint8_t, 4> IpAddress::v4() const {
  return {bytes[12], bytes[13], bytes[14], bytes[15]};
}

std::optional<IpAddress> ParseIpLiteral(std::string_view text) {
  if (auto v4 = parseV4(text)) return IpAddress::V4(*v4);
  size_t percent = text.find('%');
  std::string_view zone;
  // A zone is allowed only on the IPv6 path, as dotted IPv4 was tried first; "fe80::1%" with an
  // empty zone fails.
  if (percent != std::string_view::npos) {
    zone = text.substr(percent + 1);
    if (zone.empty()) return std::nullopt;
    text = text.substr(0, percent);
  }
  if (text.find(':') == std::string_view::npos) return std::nullopt;
  auto bytes = parseV6(text);
  if (!bytes) return std::nullopt;
  IpAddress ip;
  ip.bytes = *bytes;
  ip.zone = std::string(zone);
  return ip;
}

std::string IpText(const IpAddress& ip) {
  if (ip.IsV4()) {
    auto o = ip.v4();
    std::string out;
    for (int i = 0; i < 4; ++i) {
      if (i > 0) out += '.';
      out += std::to_string(o[i]);
    }
    return out;
  }
  std::string out = v6Text(ip.bytes);
  if (!ip.zone.empty()) out.append("%").append(ip.zone);
  return out;
}

std::string AddressText(const IpAddress& ip, std::uint16_t port) {
  std::string host = IpText(ip);
  // Brackets keep the colons of an IPv6 host apart from the one before the port: "[::1]:80".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

}  // namespace dovecote::transport
