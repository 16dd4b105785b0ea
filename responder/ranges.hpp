#pragma once
// Byte ranges of a Range field, cut to the file they ask for.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"

namespace dovecote::responder {

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;  // at least 1
  bool operator==(const ByteRange&) const = default;
};

inline constexpr std::string_view kInvalidRange = "invalid range";
inline constexpr std::string_view kFailedToOverlap = "invalid range: failed to overlap";

// The ranges of a "bytes=" value in the order given, neither merged nor
// sorted. An empty value, or one without elements, gives no ranges. Any
// malformed element fails the whole value with kInvalidRange; when every
// element lies beyond the end the failure is kFailedToOverlap. A suffix
// range that comes to zero bytes counts as lying beyond the end.
core::Result<std::vector<ByteRange>> parseRanges(std::string_view value, std::int64_t size);

// Whether the ranges ask for more bytes in total than the file holds.
bool sumExceedsSize(std::span<const ByteRange> ranges, std::int64_t size);

// "bytes 0-99/1000"
std::string contentRangeValue(ByteRange range, std::int64_t size);

}  // namespace dovecote::responder
