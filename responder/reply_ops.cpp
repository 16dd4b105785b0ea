/*
 * Shapes error and 304 replies by adjusting the header fields before WriteHeader is called, and
 * sets the modification date.
 */
#include "responder/reply_ops.hpp"

#include <string>

namespace dovecote::responder {

void errorReply(core::Reply& reply, std::string_view text, int status) {
  auto& h = reply.Header();
  // A length set earlier for other content would not fit this text.
  reply.DropContentLength();
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  reply.WriteHeader(status);
  std::string body;
  body.reserve(text.size() + 1);
  body.append(text).push_back('\n');
  reply.Write(std::move(body));
}

void notModifiedReply(core::Reply& reply) {
  auto& h = reply.Header();
  h.Remove("Content-Type");
  reply.DropContentLength();
  h.Remove("Content-Encoding");
  if (const std::string* etag = h.Get("Etag"); etag != nullptr && !etag->empty())
    h.Remove("Last-Modified");
  reply.WriteHeader(304);
}

void setLastModified(core::Reply& reply, core::FileTime modified) {
  // rangeAfterIfRange applies the same test, so a time not shown here cannot validate a range.
  if (!core::UsableTime(modified)) return;
  char date[core::kHttpDateLength];
  core::FormatHttpDate(modified.sec, date);
  // The length is passed explicitly, so no terminating NUL is needed.
  reply.Header().Set("Last-Modified", std::string_view(date, sizeof date));
}

}  // namespace dovecote::responder
