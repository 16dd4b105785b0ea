#pragma once
// The one request handler: maps the request path onto the directory prefix,
// has the file responder answer, and logs the request once the reply is out.
#include <string>
#include <string_view>

#include "core/reply.hpp"
#include "core/request.hpp"
#include "transport/handler.hpp"

namespace dovecote::server {

// The access log's timestamp in strftime notation (C locale): "05/Mar/2024
// 14:02:09".
inline constexpr char timeLayout[] = "%d/%b/%Y %H:%M:%S";
// The local time in timeLayout, formatted once a second per thread.
std::string_view accessLogTime();

class FileServer final : public transport::Handler {
 public:
  // path is the directory prefix exactly as typed; it is not examined here.
  explicit FileServer(std::string path) : path_(std::move(path)) {}

  void Serve(core::Reply& reply, const core::Request& request) override;
  void Done(const core::Request& request) override;

 private:
  const std::string path_;
};

// Sets out to the file path for a request path: the prefix followed directly
// by it, nothing cleaned. The target "*" names the entry "*" inside the
// served directory, never a sibling of it: a "/" goes between when the
// prefix does not end with one (so an empty prefix gives "/*").
void formFilePath(std::string& out, std::string_view prefix, std::string_view requestPath);

// The client address as logged: the host part of the peer text, an IPv6 host
// without its brackets, a text without any colon whole.
std::string_view ipOf(std::string_view peer);

// Appends the access log line for request at time (rendered by timeLayout),
// line feed included. Each byte of the path that a terminal could act on, or
// that could make the line read as something else, is written as "\x" and
// two lower-case hex digits: control bytes below 0x20 and 0x7F, the C1
// controls U+0080 to U+009F (CSI, OSC), bytes that are not part of valid
// UTF-8, the bidirectional overrides and isolates U+202A to U+202E and U+2066
// to U+2069, and the backslash itself, so that an escape in the log is never
// ambiguous. So a client cannot forge log lines or drive the operator's
// terminal; valid UTF-8 letters, spaces and quotes stay as received.
void appendAccessLogLine(std::string& out, const core::Request& request, std::string_view time);

}  // namespace dovecote::server
