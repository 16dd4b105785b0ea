// Range values on arbitrary bytes against a file size picked by the first
// byte. Every range lies inside the file, failures carry one of the two texts,
// the total check never overflows, and the multipart length computed in
// advance is exactly what the body writer produces, or none when it does not
// fit in a signed 64-bit count.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "responder/multipart.hpp"
#include "responder/ranges.hpp"

namespace {

using namespace dovecote::responder;

using dovecote::fuzz::check;

constexpr std::array<std::int64_t, 8> kSizes = {0,
                                                1,
                                                3,
                                                100,
                                                1000,
                                                std::int64_t{1} << 40,
                                                std::numeric_limits<std::int64_t>::max() - 1,
                                                std::numeric_limits<std::int64_t>::max()};

void checkMultipart(const std::vector<ByteRange>& ranges, std::int64_t size) {
  if (ranges.size() > 64) return;
  const std::string boundary(60, 'f');
  const std::string_view type = "text/plain; charset=utf-8";
  std::optional<std::int64_t> announced = multipartLength(ranges, size, type);
  // Without a length the body is never made; with one it is made exactly.
  __int128 framing = 68;
  bool first = true;
  for (const ByteRange& r : ranges) {
    framing += (first ? 64 : 66) + 15 + contentRangeValue(r, size).size() + 2 + 14 + type.size() +
               2 + 2 + r.length;
    first = false;
  }
  if (!announced) {
    check(framing > std::numeric_limits<std::int64_t>::max());
    return;
  }
  check(framing == *announced);
  dovecote::core::Reply reply;
  writeMultipart(reply, ranges, size, type, boundary, 3);
  __int128 length = 0;
  for (const auto& piece : reply.Pieces()) length += piece.length;
  check(length == *announced);
  check(reply.Pieces().size() == 2 * ranges.size() + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t n) {
  if (n == 0) return 0;
  std::int64_t size = kSizes[data[0] % kSizes.size()];
  std::string_view value(reinterpret_cast<const char*>(data) + 1, n - 1);
  auto parsed = parseRanges(value, size);
  if (!parsed) {
    const std::string& text = parsed.failure().text;
    check(text == kInvalidRange || text == kFailedToOverlap);
    check(!value.empty());
    return 0;
  }
  const std::vector<ByteRange>& ranges = *parsed;
  if (value.empty()) check(ranges.empty());
  __int128 total = 0;
  for (const ByteRange& r : ranges) {
    check(r.start >= 0 && r.length >= 1 && r.length <= size - r.start);
    total += r.length;
    std::string cr = contentRangeValue(r, size);
    check(cr.starts_with("bytes " + std::to_string(r.start) + "-"));
  }
  check(sumExceedsSize(ranges, size) == (total > size));
  // More bytes than the file holds never make a multipart body.
  if (ranges.size() >= 2 && total <= size) checkMultipart(ranges, size);
  return 0;
}
