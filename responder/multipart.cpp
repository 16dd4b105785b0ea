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
  std::string s;
  s.reserve(kBoundaryLength);
  for (unsigned char b : bytes) {
    s += core::kLowerHexDigits[b >> 4];
    s += core::kLowerHexDigits[b & 0xF];
  }
  return s;
}

core::Result<std::string> NewBoundary() {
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

namespace {

// Parts are framed a batch at a time while the body is sent, so a Range
// field naming many thousands of ranges never has all its framing in memory.
constexpr std::size_t kPartsPerStretch = 64;

class MultipartBody : public core::BodySource {
 public:
  MultipartBody(std::vector<ByteRange> ranges, std::int64_t size, std::string_view type,
                std::string_view boundary, int fd)
      : ranges_(std::move(ranges)), size_(size), type_(type), boundary_(boundary),
        fd_(fd) {}

  bool Next(core::Reply& reply) override {
    std::string head;
    std::size_t stop = std::min(ranges_.size(), next_ + kPartsPerStretch);
    for (; next_ < stop; ++next_) {
      const ByteRange& r = ranges_[next_];
      head.clear();
      appendPartHead(head, next_ == 0, boundary_, ContentRangeValue(r, size_), type_);
      reply.Write(std::string_view(head));
      reply.WriteFile(fd_, r.start, r.length);
    }
    if (next_ < ranges_.size()) return true;
    head.clear();
    head += kCrlf;
    head += "--";
    head += boundary_;
    head += "--";
    head += kCrlf;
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

void WriteMultipart(core::Reply& reply, std::vector<ByteRange> ranges, std::int64_t size,
                    std::string_view type, std::string_view boundary, int fd) {
  auto body = std::make_unique<MultipartBody>(std::move(ranges), size, type, boundary, fd);
  if (body->Next(reply)) reply.Continue(std::move(body));
}

}  // namespace dovecote::responder
