#include "dovecote/handle_err.hpp"

#include <array>
#include <cstdlib>
#include <string_view>

#include "core/output.hpp"
#include "server/start_server.hpp"

namespace dovecote {
namespace {

struct KnownCause {
  std::string_view text;
  std::string_view line;
};

constexpr std::array<KnownCause, 3> kKnownCauses = {{
    {server::kAddressInUse, "OSError: [Errno 98] Address already in use"},
    {server::kInvalidPort, "socket.gaierror: [Errno -8] Servname not supported for ai_socktype"},
    {server::kPermissionDenied, "PermissionError: [Errno 13] Permission denied"},
}};

}  // namespace

ErrReport errReport(const core::Failure& err, int errCode) {
  for (const KnownCause& known : kKnownCauses)
    if (err.text == known.text) return ErrReport{std::string(known.line), 1};
  return ErrReport{"Unknown error: " + err.text, errCode};
}

void handleErr(const core::Failure& err, int errCode) {
  ErrReport report = errReport(err, errCode);
  report.line.push_back('\n');
  core::WriteStdout(report.line);
  // Worker threads may still be running connections; _Exit ends the process
  // without running static destructors underneath them. Nothing is buffered:
  // every line went out with its own write(2).
  std::_Exit(report.status);
}

}  // namespace dovecote
