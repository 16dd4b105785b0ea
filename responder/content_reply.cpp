#include "responder/content_reply.hpp"

#include <string>

#include "responder/reply_ops.hpp"

namespace dovecote::responder {

void ContentReply(http::Reply& reply, const http::Request& request, std::string_view,
                  http::FileTime modified, std::int64_t size, int fd) {
  SetLastModified(reply, modified);
  reply.Header().Set("Content-Type", "application/octet-stream");
  reply.Header().Set("Accept-Ranges", "bytes");
  reply.Header().Set("Content-Length", std::to_string(size));
  reply.WriteHeader(200);
  if (request.method != "HEAD") reply.WriteFile(fd, 0, size);
}

}  // namespace dovecote::responder
