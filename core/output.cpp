#include "core/output.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "core/clock.hpp"

namespace dovecote::core {
namespace {

// Waits until the stream can take more bytes; false when it cannot be
// waited for.
bool waitWritable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0)
    if (errno != EINTR) return false;
  return true;
}

// One write(2) for the line. A stream that takes only part of it, or none
// for now (one that a parent made non-blocking and a slow reader keeps
// full), is waited for and the line finished: it is neither dropped nor cut.
// Returns false when the line did not go in whole at the first write.
bool writeAll(int fd, std::string_view bytes) {
  bool atOnce = true;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        atOnce = false;
        // A reader that has gone makes the stream writable; the next write
        // then finds EPIPE.
        if (waitWritable(fd)) continue;
        return atOnce;
      }
      // The workers block SIGPIPE for their sockets, so a closed pipe on this
      // stream shows up as EPIPE there; it still ends the process by its
      // signal, now delivered to a thread that does not block it.
      if (errno == EPIPE) ::kill(::getpid(), SIGPIPE);
      return atOnce;
    }
    if (static_cast<size_t>(n) < bytes.size()) atOnce = false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return atOnce;
}

bool isNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags != -1 && (flags & O_NONBLOCK) != 0;
}

// One lock per stream. The kernel writes a line of up to PIPE_BUF bytes
// whole whatever the stream is (a pipe atomically, a file under its position
// lock, a terminal under its write lock), so such lines share the lock and
// never wait for each other; a longer line, which a pipe may take in pieces,
// holds it alone. An exclusive lock for every access log line made the
// workers queue behind one another on it.
//
// A non-blocking stream is the exception: a terminal or a socket may take
// part of a short line and refuse the rest until there is room. Once a
// stream is found non-blocking (when it is first written to) or has taken a
// line in parts, every line holds the lock alone, so that no other line
// lands in the middle of one being finished.
struct Stream {
  explicit Stream(int descriptor) : fd(descriptor), alone(isNonBlocking(descriptor)) {}
  const int fd;
  std::shared_mutex lock;
  std::atomic<bool> alone;
};

Stream& stdoutStream() {
  static Stream stream(STDOUT_FILENO);
  return stream;
}

Stream& stderrStream() {
  static Stream stream(STDERR_FILENO);
  return stream;
}

void writeLine(Stream& stream, std::string_view line) {
  if (line.size() <= PIPE_BUF && !stream.alone.load(std::memory_order_relaxed)) {
    std::shared_lock<std::shared_mutex> g(stream.lock);
    if (!writeAll(stream.fd, line)) stream.alone.store(true, std::memory_order_relaxed);
  } else {
    std::unique_lock<std::shared_mutex> g(stream.lock);
    writeAll(stream.fd, line);
  }
}

}  // namespace

void WriteStdout(std::string_view line) { writeLine(stdoutStream(), line); }

void WriteStderr(std::string_view line) { writeLine(stderrStream(), line); }

void LogError(std::string_view message) {
  std::string line;
  std::string_view prefix = LogPrefix();
  line.reserve(prefix.size() + message.size() + 1);
  line.append(prefix).append(message).push_back('\n');
  WriteStderr(line);
}

}  // namespace dovecote::core
