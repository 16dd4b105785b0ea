/*
 * Turns a Range value into start and length pairs that fit the file, and formats such a pair for
 * Content-Range. parseRanges cuts the value at commas and has each piece classed as usable, beyond
 * the end or invalid. Usable pieces are clipped before they are stored, so for a size of zero or
 * more, start plus length does not pass the size.
 */
#include "responder/ranges.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include "responder/http_space.hpp"

namespace dovecote::responder {
namespace {

// A decimal integer with an optional sign and nothing else.
std::optional<std::int64_t> number(std::string_view s) {
  // from_chars accepts a minus but no plus, so the plus is taken off here; without the second test
  // "+-5" would pass as -5.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  std::int64_t v = 0;
  auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Refuses empty text, trailing characters as in "5x", and values too large for 64 bits.
  if (err != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

enum class Element { Range, Beyond, Invalid };

Element suffixRange(std::string_view last, std::int64_t size, ByteRange& out) {
  // The sign is tested on the text because "-0" would parse as a plain zero.
  if (last.empty() || last.starts_with('-')) return Element::Invalid;
  auto n = number(last);
  if (!n || *n < 0) return Element::Invalid;
  std::int64_t length = std::min(*n, size);
  // Zero bytes from the end cannot be satisfied, whatever the file.
  if (length == 0) return Element::Beyond;
  // With size 100, "-30" gives start 70 and length 30, and "-500" gives the whole file.
  out = ByteRange{size - length, length};
  return Element::Range;
}

Element element(std::string_view text, std::int64_t size, ByteRange& out) {
  size_t dash = text.find('-');
  if (dash == std::string_view::npos) return Element::Invalid;
  std::string_view first = trimHttpSpace(text.substr(0, dash));
  std::string_view last = trimHttpSpace(text.substr(dash + 1));
  if (first.empty()) return suffixRange(last, size, out);
  auto start = number(first);
  if (!start || *start < 0) return Element::Invalid;
  // An empty file has no valid start, so even "0-" ends here.
  if (*start >= size) return Element::Beyond;
  if (last.empty()) {
    out = ByteRange{*start, size - *start};
    return Element::Range;
  }
  auto end = number(last);
  if (!end || *end < *start) return Element::Invalid;
  // Both ends are inclusive: with size 100, "90-200" is clipped to 99 and gives length 10.
  // Clipping first also keeps the + 1 from overflowing.
  std::int64_t lastByte = std::min(*end, size - 1);
  out = ByteRange{*start, lastByte - *start + 1};
  return Element::Range;
}

}  // namespace

core::Result<std::vector<ByteRange>> parseRanges(std::string_view value, std::int64_t size) {
  std::vector<ByteRange> ranges;
  if (value.empty()) return ranges;
  constexpr std::string_view kUnit = "bytes=";
  if (!value.starts_with(kUnit)) return core::Failure::Of(std::string(kInvalidRange));
  std::string_view rest = value.substr(kUnit.size());
  bool beyond = false;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view text = trimHttpSpace(rest.substr(0, comma));
    // Empty elements, as in "0-9,,20-29", are skipped.
    if (!text.empty()) {
      ByteRange range;
      switch (element(text, size, range)) {
        case Element::Range:
          ranges.push_back(range);
          break;
        case Element::Beyond:
          beyond = true;
          break;
        case Element::Invalid:
          return core::Failure::Of(std::string(kInvalidRange));
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // One usable range is enough: with size 100, "0-9,500-" yields just the first.
  if (beyond && ranges.empty()) return core::Failure::Of(std::string(kFailedToOverlap));
  return ranges;
}

bool sumExceedsSize(std::span<const ByteRange> ranges, std::int64_t size) {
  // Counts down from the size, so that many large ranges cannot overflow.
  std::int64_t left = size;
  for (const ByteRange& r : ranges) {
    // With size 100, two ranges of 60 leave 40 after the first, so the second exceeds it; a total
    // of exactly 100 does not.
    if (r.length > left) return true;
    left -= r.length;
  }
  return false;
}

std::string contentRangeValue(ByteRange range, std::int64_t size) {
  std::string s = "bytes ";
  s += std::to_string(range.start);
  s += '-';
  // Needs a length of at least 1: start 20 and length 10 end at byte 29.
  s += std::to_string(range.start + range.length - 1);
  s += '/';
  s += std::to_string(size);
  return s;
}

}  // namespace dovecote::responder
