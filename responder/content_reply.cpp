#include "responder/content_reply.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "responder/content_types.hpp"
#include "responder/multipart.hpp"
#include "responder/preconditions.hpp"
#include "responder/ranges.hpp"
#include "responder/reply_ops.hpp"

namespace dovecote::responder {
namespace {

// Reads from offset 0 without moving the file. A failure, EAGAIN from a
// device opened non-blocking included, ends the reading: the bytes read so
// far still count.
std::size_t readStart(int fd, std::span<char> buffer) {
  std::size_t have = 0;
  while (have < buffer.size()) {
    ssize_t n = ::pread(fd, buffer.data() + have, buffer.size() - have, static_cast<off_t>(have));
    if (n > 0) {
      have += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return have;
}

// The type by the name's extension, else by the file's first bytes; none
// when the file cannot be moved back to its start afterwards.
std::optional<std::string_view> contentType(std::string_view name, int fd) {
  std::string_view type = typeByExtension(extensionOf(name));
  if (!type.empty()) return type;
  std::array<char, kSniffLength> buffer;
  std::size_t have = readStart(fd, buffer);
  type = DetectContentType(std::string_view(buffer.data(), have));
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
  return type;
}

struct Body {
  bool head;  // HEAD: headers only
  std::int64_t size;
  int fd;
};

void finish(core::Reply& reply, int status, std::int64_t length) {
  reply.Header().Set("Accept-Ranges", "bytes");
  reply.SetContentLength(length);
  reply.WriteHeader(status);
}

void sendWhole(core::Reply& reply, const Body& body) {
  finish(reply, 200, body.size);
  if (!body.head) reply.WriteFile(body.fd, 0, body.size);
}

void sendRange(core::Reply& reply, const Body& body, ByteRange range) {
  if (::lseek(body.fd, range.start, SEEK_SET) < 0) {
    errorReply(reply, core::SystemMessage(errno), 416);
    return;
  }
  reply.Header().Set("Content-Range", contentRangeValue(range, body.size));
  finish(reply, 206, range.length);
  if (!body.head) reply.WriteFile(body.fd, range.start, range.length);
}

void sendParts(core::Reply& reply, const Body& body, std::vector<ByteRange> ranges,
               std::string_view type, std::int64_t length) {
  core::Result<std::string> boundary = newBoundary();
  if (!boundary) {
    errorReply(reply, boundary.failure().text, 500);
    return;
  }
  reply.Header().Set("Content-Type", "multipart/byteranges; boundary=" + *boundary);
  finish(reply, 206, length);
  if (!body.head) writeMultipart(reply, std::move(ranges), body.size, type, *boundary, body.fd);
}

// The ranges to send, or empty after writing the 416 that rejects them.
std::optional<std::vector<ByteRange>> rangesToSend(core::Reply& reply, std::string_view value,
                                                   std::int64_t size) {
  core::Result<std::vector<ByteRange>> parsed = parseRanges(value, size);
  if (parsed) return std::move(parsed.value());
  if (parsed.failure().text != kFailedToOverlap) {
    errorReply(reply, kInvalidRange, 416);
    return std::nullopt;
  }
  // An empty file has nothing to overlap: it goes out whole.
  if (size == 0) return std::vector<ByteRange>{};
  reply.Header().Set("Content-Range", "bytes */" + std::to_string(size));
  errorReply(reply, kFailedToOverlap, 416);
  return std::nullopt;
}

}  // namespace

void contentReply(core::Reply& reply, const core::Request& request, std::string_view name,
                  core::FileTime modified, std::int64_t size, int fd) {
  setLastModified(reply, modified);
  Preconditions pre = checkPreconditions(request, modified);
  if (pre.verdict == Verdict::NotModified) {
    notModifiedReply(reply);
    return;
  }
  if (pre.verdict == Verdict::PreconditionFailed) {
    reply.WriteHeader(412);
    return;
  }
  std::optional<std::string_view> type = contentType(name, fd);
  if (!type) {
    errorReply(reply, "seeker can't seek", 500);
    return;
  }
  reply.Header().Set("Content-Type", *type);
  std::optional<std::vector<ByteRange>> ranges = rangesToSend(reply, pre.range, size);
  if (!ranges) return;
  if (sumExceedsSize(*ranges, size)) ranges->clear();
  // Ranges whose multipart body would not fit in a signed 64-bit count
  // (nearly all of a file near 2^63 bytes) get the whole file, as ranges
  // that ask for more than it holds do.
  std::optional<std::int64_t> partsLength;
  if (ranges->size() >= 2) {
    partsLength = multipartLength(*ranges, size, *type);
    if (!partsLength) ranges->clear();
  }
  Body body{request.method == "HEAD", size, fd};
  switch (ranges->size()) {
    case 0:
      sendWhole(reply, body);
      break;
    case 1:
      sendRange(reply, body, ranges->front());
      break;
    default:
      sendParts(reply, body, std::move(*ranges), *type, *partsLength);
      break;
  }
}

}  // namespace dovecote::responder
