// The replies to a Range field, on the wire. One range goes out as it is,
// its place in the file in Content-Range (content_reply.cpp):
//
//   HTTP/1.1 206 Partial Content
//   Accept-Ranges: bytes
//   Content-Length: 10
//   Content-Range: bytes 0-9/100
//   Content-Type: text/plain; charset=utf-8
//   Last-Modified: Tue, 05 Mar 2024 14:02:09 GMT
//   Date: Tue, 05 Mar 2024 14:02:10 GMT
//
//   <bytes 0 to 9 of the file>
//
// Several ranges go out as one multipart/byteranges body, the parts in the
// order asked for, each line of framing ended by CRLF; this file writes it:
//
//   HTTP/1.1 206 Partial Content
//   Accept-Ranges: bytes
//   Content-Length: 366
//   Content-Type: multipart/byteranges; boundary=<60 lower-case hex digits>
//   Last-Modified: Tue, 05 Mar 2024 14:02:09 GMT
//   Date: Tue, 05 Mar 2024 14:02:10 GMT
//
//   --<boundary>
//   Content-Range: bytes 0-9/100
//   Content-Type: text/plain; charset=utf-8
//
//   <bytes 0 to 9 of the file>CRLF
//   --<boundary>
//   Content-Range: bytes 20-29/100
//   Content-Type: text/plain; charset=utf-8
//
//   <bytes 20 to 29 of the file>CRLF
//   --<boundary>--
//
// Content-Length goes out before any part is framed, so the framing is
// described once, below, as the pieces it is made of: written, they frame
// the body; counted, they give its length.
#include "responder/multipart.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "core/hex.hpp"

namespace dovecote::responder {
namespace {

constexpr std::size_t kBoundaryLength = 2 * kBoundaryBytes;
constexpr std::string_view kCrlf = "\r\n";

// Hands put the pieces of the framing in front of a part, in order. The
// first part has no CRLF in front: there is no part before it to end.
template <typename Put>
void partHead(Put&& put, bool first, std::string_view boundary, std::string_view contentRange,
              std::string_view type) {
  if (!first) put(kCrlf);
  put("--");
  put(boundary);
  put(kCrlf);
  put("Content-Range: ");
  put(contentRange);
  put(kCrlf);
  put("Content-Type: ");
  put(type);
  put(kCrlf);
  put(kCrlf);
}

// The pieces after the last part's bytes.
template <typename Put>
void closeDelimiter(Put&& put, std::string_view boundary) {
  put(kCrlf);
  put("--");
  put(boundary);
  put("--");
  put(kCrlf);
}

// Every boundary has the same length, so the body's length is known before
// the boundary is drawn; this one stands in for it when counting.
constexpr char kAnyBoundary[kBoundaryLength] = {};
constexpr std::string_view anyBoundary(kAnyBoundary, kBoundaryLength);

}  // namespace

std::string boundaryFromBytes(std::span<const unsigned char, kBoundaryBytes> bytes) {
  std::string s;
  s.reserve(kBoundaryLength);
  for (unsigned char b : bytes) {
    s += core::kLowerHexDigits[b >> 4];
    s += core::kLowerHexDigits[b & 0xF];
  }
  return s;
}

core::Result<std::string> newBoundary() {
  std::array<unsigned char, kBoundaryBytes> bytes{};
  std::size_t have = 0;
  while (have < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + have, bytes.size() - have, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Failure::Of(core::SystemMessage(errno));
    }
    have += static_cast<std::size_t>(n);
  }
  return boundaryFromBytes(bytes);
}

std::optional<std::int64_t> multipartLength(std::span<const ByteRange> ranges, std::int64_t size,
                                            std::string_view type) {
  std::int64_t total = 0;
  bool overflow = false;
  auto add = [&](std::int64_t n) {
    overflow = overflow || __builtin_add_overflow(total, n, &total);
  };
  auto count = [&](std::string_view piece) { add(static_cast<std::int64_t>(piece.size())); };
  bool first = true;
  for (const ByteRange& r : ranges) {
    partHead(count, first, anyBoundary, contentRangeValue(r, size), type);
    add(r.length);
    first = false;
  }
  closeDelimiter(count, anyBoundary);
  if (overflow) return std::nullopt;
  return total;
}

namespace {

// Parts are framed a batch at a time while the body is sent, so a Range
// field naming many thousands of ranges never has all its framing in memory.
constexpr std::size_t kPartsPerStretch = 64;

class MultipartBody : public core::BodySource {
 public:
  MultipartBody(std::vector<ByteRange> ranges, std::int64_t size, std::string_view type,
                std::string_view boundary, int fd)
      : ranges_(std::move(ranges)), size_(size), type_(type), boundary_(boundary), fd_(fd) {}

  bool Next(core::Reply& reply) override {
    std::string head;
    auto append = [&](std::string_view piece) { head += piece; };
    std::size_t stop = std::min(ranges_.size(), next_ + kPartsPerStretch);
    for (; next_ < stop; ++next_) {
      const ByteRange& r = ranges_[next_];
      head.clear();
      partHead(append, next_ == 0, boundary_, contentRangeValue(r, size_), type_);
      reply.Write(std::string_view(head));
      reply.WriteFile(fd_, r.start, r.length);
    }
    if (next_ < ranges_.size()) return true;
    head.clear();
    closeDelimiter(append, boundary_);
    reply.Write(std::string_view(head));
    return false;
  }

 private:
  std::vector<ByteRange> ranges_;
  std::int64_t size_;
  std::string type_;
  std::string boundary_;
  int fd_;
  std::size_t next_ = 0;
};

}  // namespace

void writeMultipart(core::Reply& reply, std::vector<ByteRange> ranges, std::int64_t size,
                    std::string_view type, std::string_view boundary, int fd) {
  auto body = std::make_unique<MultipartBody>(std::move(ranges), size, type, boundary, fd);
  if (body->Next(reply)) reply.Continue(std::move(body));
}

}  // namespace dovecote::responder
