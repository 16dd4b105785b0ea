#pragma once
// The multipart/byteranges body: framing in memory, the parts' bytes as file
// ranges that the transport sends straight from the file.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/reply.hpp"
#include "responder/ranges.hpp"

namespace dovecote::responder {

inline constexpr std::size_t kBoundaryBytes = 30;

// Two lower-case hex digits per byte, in order.
std::string boundaryFromBytes(std::span<const unsigned char, kBoundaryBytes> bytes);
// A boundary from the kernel's secure random source; its failure carries the
// system's message.
core::Result<std::string> newBoundary();

// The body's length in bytes, known before any of it is produced; none when
// it does not fit in a signed 64-bit count (ranges of a file near 2^63 bytes
// that add up to about its size leave no room for the framing).
std::optional<std::int64_t> multipartLength(std::span<const ByteRange> ranges, std::int64_t size,
                                            std::string_view type);
// Appends the body to the reply: each part's delimiter and header lines, then
// its bytes from fd, and the closing delimiter after the last part. The first
// parts are written at once; the reply's source frames the rest while the
// body is sent.
void writeMultipart(core::Reply& reply, std::vector<ByteRange> ranges, std::int64_t size,
                    std::string_view type, std::string_view boundary, int fd);

}  // namespace dovecote::responder
