#include "server/file_server.hpp"

#include "responder/file_responder.hpp"
#include "core/clock.hpp"
#include "core/hex.hpp"
#include "core/output.hpp"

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

// Runs of harmless bytes go in whole; a request path rarely holds anything else.
void appendEscaped(std::string& out, std::string_view text) {
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte != 0x7f) continue;
    out.append(text.substr(start, i - start));
    char escape[] = {'\\', 'x', core::kLowerHexDigits[byte >> 4],
                      core::kLowerHexDigits[byte & 0xf]};
    out.append(escape, sizeof escape);
    start = i + 1;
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
  core::WriteStdout(logLine);
  releaseIfLarge(logLine);
}

}  // namespace dovecote::server
