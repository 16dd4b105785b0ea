#include "transport/message/output.hpp"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "transport/message/clock.hpp"

namespace dovecote {
namespace {

void writeAll(int fd, std::string_view bytes) {
  // One write(2) for the line; a short write on a pipe or terminal is
  // finished rather than lost.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The workers block SIGPIPE for their sockets, so a closed pipe on this
      // stream shows up as EPIPE there; it still ends the process by its
      // signal, now delivered to a thread that does not block it.
      if (errno == EPIPE) ::kill(::getpid(), SIGPIPE);
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::mutex stdoutLock;
std::mutex stderrLock;

}  // namespace

void WriteStdout(std::string_view line) {
  std::lock_guard<std::mutex> g(stdoutLock);
  writeAll(STDOUT_FILENO, line);
}

void WriteStderr(std::string_view line) {
  std::lock_guard<std::mutex> g(stderrLock);
  writeAll(STDERR_FILENO, line);
}

void LogError(std::string_view message) {
  std::string line;
  std::string_view prefix = LogPrefix();
  line.reserve(prefix.size() + message.size() + 1);
  line.append(prefix).append(message).push_back('\n');
  WriteStderr(line);
}

}  // namespace dovecote
