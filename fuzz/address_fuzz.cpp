// The listen address text and IP literals on arbitrary bytes. Splitting never
// reads outside the text, a port that passes is in range, and every literal
// prints in a form that reads back as the same address and prints the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "transport/address.hpp"

namespace {

using namespace dovecote::transport;

using dovecote::fuzz::check;

bool within(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void checkSplit(std::string_view text) {
  auto split = SplitHostPort(text);
  if (!split) {
    check(split.failure().text == "address " + std::string(text) + ": " + split.failure().cause);
    return;
  }
  check(within(split->host, text) && within(split->port, text));
  check(split->port.find(':') == std::string_view::npos);
  auto port = ParsePort(split->port);
  if (!port) check(port.failure().cause == "invalid port");
}

// A port passes exactly when it is an optional sign and digits whose value
// (zero only, when negative) fits in 16 bits.
void checkPort(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
    if (digits.empty()) return check(!ParsePort(text).ok());
  }
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return check(!ParsePort(text).ok());
    value = value > 1000000 ? value : value * 10 + static_cast<unsigned>(c - '0');
  }
  bool valid = value <= 65535 && (!negative || value == 0);
  auto port = ParsePort(text);
  check(port.ok() == valid);
  if (valid) check(*port == value);
}

void checkLiteral(std::string_view text) {
  auto ip = ParseIpLiteral(text);
  if (!ip) return;
  std::string printed = IpText(*ip);
  auto again = ParseIpLiteral(printed);
  check(again.has_value());
  check(again->bytes == ip->bytes);
  check(IpText(*again) == printed);
  if (!ip->IsV4()) check(again->zone == ip->zone);
  if (ip->zone.empty()) check(printed.size() <= 39);
  // The bracketed form splits back into the printed address, unless a zone
  // holds brackets of its own.
  if (ip->zone.find_first_of("[]") != std::string::npos) return;
  std::string full = AddressText(*ip, 8000);
  auto split = SplitHostPort(full);
  check(split.ok());
  check(split->host == printed && split->port == "8000");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return dovecote::fuzz::checkText(data, size, checkSplit, checkPort, checkLiteral);
}
