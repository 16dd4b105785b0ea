#include "core/output.hpp"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "core/clock.hpp"

namespace dovecote::core {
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

// One lock per stream. The kernel writes a line of up to PIPE_BUF bytes
// whole whatever the stream is (a pipe atomically, a file under its position
// lock, a terminal under its write lock), so such lines share the lock and
// never wait for each other; a longer line, which a pipe may take in pieces,
// holds it alone. An exclusive lock for every access log line made the
// workers queue behind one another on it.
std::shared_mutex stdoutLock;
std::shared_mutex stderrLock;

void writeLine(std::shared_mutex& lock, int fd, std::string_view line) {
  if (line.size() <= PIPE_BUF) {
    std::shared_lock<std::shared_mutex> g(lock);
    writeAll(fd, line);
  } else {
    std::unique_lock<std::shared_mutex> g(lock);
    writeAll(fd, line);
  }
}

}  // namespace

void WriteStdout(std::string_view line) { writeLine(stdoutLock, STDOUT_FILENO, line); }

void WriteStderr(std::string_view line) { writeLine(stderrLock, STDERR_FILENO, line); }

void LogError(std::string_view message) {
  std::string line;
  std::string_view prefix = LogPrefix();
  line.reserve(prefix.size() + message.size() + 1);
  line.append(prefix).append(message).push_back('\n');
  WriteStderr(line);
}

}  // namespace dovecote::core
