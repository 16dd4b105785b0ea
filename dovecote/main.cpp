// The dovecote command: scan the arguments, serve, report the failure.
#include <string_view>
#include <vector>

#include "dovecote/args.hpp"
#include "dovecote/handle_err.hpp"
#include "server/start_server.hpp"
#include "core/output.hpp"

int main(int argc, char** argv) {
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
