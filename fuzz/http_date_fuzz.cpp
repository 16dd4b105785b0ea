// HTTP date reading on arbitrary bytes. A date that is read lies within the
// four-digit years (give or take a zone's hours), formats back into a date
// that reads as the same second, and an IMF-fixdate reads as exactly what it
// says, weekday aside.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/http_date.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using dovecote::fuzz::check;

constexpr std::int64_t kYear0 = -62167219200;      // 0000-01-01 00:00:00 UTC
constexpr std::int64_t kYear10000 = 253402300800;  // 10000-01-01 00:00:00 UTC

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t n) {
  std::string_view text(reinterpret_cast<const char*>(data), n);
  auto t = dovecote::core::ParseHttpDate(text);
  if (!t) return 0;
  check(*t >= kYear0 - 8 * 3600 && *t < kYear10000 + 8 * 3600);
  if (*t < kYear0 || *t >= kYear10000) return 0;
  std::string formatted = dovecote::core::HttpDate(*t);
  auto again = dovecote::core::ParseHttpDate(formatted);
  check(again && *again == *t);
  if (text.size() == dovecote::core::kHttpDateLength && text.substr(3, 2) == ", " &&
      text.ends_with(" GMT"))
    check(std::string_view(formatted).substr(5) == text.substr(5));
  return 0;
}
