#include "server/file_server.hpp"

#include <algorithm>

#include "core/clock.hpp"
#include "core/held_output.hpp"
#include "core/hex.hpp"
#include "core/output.hpp"
#include "core/utf8.hpp"
#include "responder/file_responder.hpp"

namespace dovecote::server {
namespace {

// Each worker reuses its file path and log line from request to request, but
// gives back what a huge one grew them to once that request is over, so a
// 1 MiB request path does not pin megabytes to every worker.
constexpr size_t kKeptCapacity = 4096;
thread_local std::string filePath;
thread_local std::string logLine;

thread_local core::LocalTimeText accessTime(timeLayout);

void releaseIfLarge(std::string& s) {
  if (s.capacity() > kKeptCapacity) std::string().swap(s);
}

// C1 controls (U+0080 to U+009F, which terminals that honour them take as
// CSI, OSC and the like) and the bidirectional overrides and isolates (U+202A
// to U+202E, U+2066 to U+2069, which make the rest of the line display
// reordered).
bool hiddenControl(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// Runs of harmless bytes go in whole; a request path rarely holds anything
// else. A byte that begins no valid UTF-8 sequence is escaped alone, and the
// scan goes on with the next byte.
void appendEscaped(std::string& out, std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char byte = bytes[i];
    size_t n = 1;
    if (byte >= 0x80) {
      char32_t cp = 0;
      n = core::DecodeUtf8(text.substr(i), cp);
      if (n > 0 && !hiddenControl(cp)) {
        i += n;
        continue;
      }
      n = std::max<size_t>(n, 1);
    } else if (byte >= 0x20 && byte != 0x7f && byte != '\\') {
      ++i;
      continue;
    }
    out.append(text.substr(start, i - start));
    for (size_t end = i + n; i < end; ++i) {
      char escape[] = {'\\', 'x', core::kLowerHexDigits[bytes[i] >> 4],
                       core::kLowerHexDigits[bytes[i] & 0xf]};
      out.append(escape, sizeof escape);
    }
    start = i;
  }
  out.append(text.substr(start));
}

}  // namespace

std::string_view accessLogTime() { return accessTime.Now(); }

std::string_view ipOf(std::string_view peer) {
  if (peer.starts_with('[')) {
    size_t close = peer.find(']');
    if (close != std::string_view::npos) return peer.substr(1, close - 1);
  }
  size_t colon = peer.rfind(':');
  if (colon == std::string_view::npos) return peer;
  return peer.substr(0, colon);
}

void appendAccessLogLine(std::string& out, const core::Request& request, std::string_view time) {
  out.append(ipOf(request.peer)).append(" - - [").append(time).append("] \"");
  // Method and protocol are tokens by the time a request reaches the handler:
  // they cannot hold control bytes.
  out.append(request.method).push_back(' ');
  appendEscaped(out, request.path);
  out.push_back(' ');
  out.append(request.proto).append("\" 200 -\n");
}

void formFilePath(std::string& out, std::string_view prefix, std::string_view requestPath) {
  out.assign(prefix);
  if (requestPath == "*" && !prefix.ends_with('/')) out.push_back('/');
  out.append(requestPath);
}

void FileServer::Serve(core::Reply& reply, const core::Request& request) {
  formFilePath(filePath, path_, request.path);
  responder::Answer(reply, request, filePath);
}

// The reply has been sent: nothing refers to the file path any more.
void FileServer::Done(const core::Request& request) {
  releaseIfLarge(filePath);
  logLine.clear();
  appendAccessLogLine(logLine, request, accessLogTime());
  core::HoldStdout(logLine);
  releaseIfLarge(logLine);
}

}  // namespace dovecote::server
