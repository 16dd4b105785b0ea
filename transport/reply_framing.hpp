#pragma once
// Turns a filled reply into its status line and header block, and decides how
// its body is framed and whether the connection stays open after it. No
// sockets here: the connection task sends what this decides.
#include <string>
#include <string_view>

#include "core/reply.hpp"

namespace dovecote::transport {

// Replies up to this many body bytes without a Content-Length get one; longer
// ones are chunked (HTTP/1.1) or ended by closing (HTTP/1.0).
inline constexpr std::int64_t kAutoLengthLimit = 2048;

std::string_view ReasonPhrase(int code);

using DetectFn = std::string_view (*)(std::string_view data);

struct ReplyContext {
  bool http11 = true;           // the request was HTTP/1.1 or later
  bool head = false;            // a HEAD request: the body is not sent
  bool keepAliveAsked = false;  // HTTP/1.0 asked for keep-alive
  bool closeAfter = false;      // the connection closes after this reply
  bool announceClose = false;   // say "Connection: close" whatever the version
  DetectFn detect = nullptr;    // content type for a body that names none
};

enum class BodyMode {
  None,     // nothing is sent after the head
  Plain,    // the pieces as they are (Content-Length, or ended by closing)
  Chunked,  // the pieces in chunked transfer coding
};

struct Framing {
  BodyMode mode = BodyMode::None;
  bool closeAfter = false;
  std::int64_t declaredLength = -1;  // the Content-Length sent, or -1
};

// Appends the status line, the header lines and the empty line to out.
Framing FrameReply(const core::Reply& reply, const ReplyContext& context, std::string& out);

}  // namespace dovecote::transport
