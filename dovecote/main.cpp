// The dovecote command: scan the arguments, serve, report the failure.
#include <errno.h>
#include <fcntl.h>

#include <string_view>
#include <vector>

#include "core/output.hpp"
#include "dovecote/args.hpp"
#include "dovecote/handle_err.hpp"
#include "server/start_server.hpp"

namespace {

// A parent may start us with a standard stream closed. The next descriptor
// opened, the listening socket, would then take its number, and log lines
// meant for the stream would go into the socket. Each closed one is opened
// onto /dev/null instead, lowest first, so that each open takes the number
// that is free.
void openClosedStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) (void)::open("/dev/null", O_RDWR);
  }
}

}  // namespace

int main(int argc, char** argv) {
  openClosedStandardStreams();
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  dovecote::ScanOutcome outcome = dovecote::scanArgs(args);
  if (auto* exit = std::get_if<dovecote::ScanExit>(&outcome)) {
    for (std::string& line : exit->lines) {
      line.push_back('\n');
      dovecote::core::WriteStdout(line);
    }
    return exit->status;
  }
  const auto& settings = std::get<dovecote::Settings>(outcome);
  auto [err, errCode] = dovecote::server::StartServer(settings.port, settings.path,
                                                      settings.address, settings.protocolVer);
  dovecote::handleErr(err, errCode);
}
