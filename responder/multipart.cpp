#include "responder/multipart.hpp"

#include <sys/random.h>

#include <cerrno>

namespace dovecote::responder {
namespace {

constexpr std::size_t kBoundaryLength = 2 * kBoundaryBytes;
constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kRangeName = "Content-Range: ";
constexpr std::string_view kTypeName = "Content-Type: ";

void appendPartHead(std::string& out, bool first, std::string_view boundary,
                    std::string_view contentRange, std::string_view type) {
  if (!first) out += kCrlf;
  out += "--";
  out += boundary;
  out += kCrlf;
  out += kRangeName;
  out += contentRange;
  out += kCrlf;
  out += kTypeName;
  out += type;
  out += kCrlf;
  out += kCrlf;
}

std::int64_t partHeadLength(bool first, std::string_view contentRange, std::string_view type) {
  std::size_t delimiter = (first ? 0 : kCrlf.size()) + 2 + kBoundaryLength + kCrlf.size();
  std::size_t lines = kRangeName.size() + contentRange.size() + kCrlf.size() + kTypeName.size() +
                      type.size() + kCrlf.size() + kCrlf.size();
  return static_cast<std::int64_t>(delimiter + lines);
}

constexpr std::int64_t kCloseLength = 2 + 2 + kBoundaryLength + 2 + 2;

}  // namespace

std::string BoundaryFromBytes(std::span<const unsigned char, kBoundaryBytes> bytes) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(kBoundaryLength);
  for (unsigned char b : bytes) {
    s += kHex[b >> 4];
    s += kHex[b & 0xF];
  }
  return s;
}

Result<std::string> NewBoundary() {
  std::array<unsigned char, kBoundaryBytes> bytes{};
  std::size_t have = 0;
  while (have < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + have, bytes.size() - have, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failure::Of(SystemMessage(errno));
    }
    have += static_cast<std::size_t>(n);
  }
  return BoundaryFromBytes(bytes);
}

std::int64_t MultipartLength(std::span<const ByteRange> ranges, std::int64_t size,
                             std::string_view type) {
  std::int64_t total = kCloseLength;
  bool first = true;
  for (const ByteRange& r : ranges) {
    total += partHeadLength(first, ContentRangeValue(r, size), type) + r.length;
    first = false;
  }
  return total;
}

void WriteMultipart(http::Reply& reply, std::span<const ByteRange> ranges, std::int64_t size,
                    std::string_view type, std::string_view boundary, int fd) {
  std::string head;
  bool first = true;
  for (const ByteRange& r : ranges) {
    head.clear();
    appendPartHead(head, first, boundary, ContentRangeValue(r, size), type);
    reply.Write(std::string_view(head));
    reply.WriteFile(fd, r.start, r.length);
    first = false;
  }
  head.clear();
  head += kCrlf;
  head += "--";
  head += boundary;
  head += "--";
  head += kCrlf;
  reply.Write(std::string_view(head));
}

}  // namespace dovecote::responder
