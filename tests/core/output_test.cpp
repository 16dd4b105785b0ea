#include "core/output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace dovecote::core {
namespace {

// A line of the given length, line feed included, that names its writer and
// number, so that a cut or a gap shows.
std::string line(int writer, int number, size_t length) {
  std::string s = std::to_string(writer) + ":" + std::to_string(number) + ":";
  s.resize(length - 1, static_cast<char>('a' + number % 26));
  s.push_back('\n');
  return s;
}

size_t lengthOf(int number) {
  if (number % 25 == 0) return 70000;  // more than a pipe holds by default
  if (number % 10 == 0) return 5000;   // more than this pipe holds
  return 60;
}

struct Stream {
  const char* name;
  int fd;
  void (*write)(std::string_view);
};

// The stream is a one-page pipe, blocking for the first line and then made
// non-blocking (as a parent sharing it might), and its reader starts late
// and reads slowly: lines short and long, from several threads, all arrive,
// each whole.
TEST(Output, LinesWaitForANonBlockingPipeAndArriveWhole) {
  constexpr int kWriters = 4;
  constexpr int kLines = 100;
  for (const Stream& stream : {Stream{"stdout", STDOUT_FILENO, WriteStdout},
                               Stream{"stderr", STDERR_FILENO, WriteStderr}}) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ::fcntl(p[1], F_SETPIPE_SZ, 4096);
    const int saved = ::dup(stream.fd);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(::dup2(p[1], stream.fd), stream.fd);
    ::close(p[1]);

    std::string got;
    std::thread reader([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      char buf[1024];
      for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) != 0;) {
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
    stream.write("first\n");
    ::fcntl(stream.fd, F_SETFL, ::fcntl(stream.fd, F_GETFL) | O_NONBLOCK);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
      writers.emplace_back([&stream, w] {
        for (int i = 0; i < kLines; ++i) stream.write(line(w, i, lengthOf(i)));
      });
    for (std::thread& t : writers) t.join();
    // Back to the test's own stream: the pipe's last writer is gone.
    ::fcntl(stream.fd, F_SETFL, ::fcntl(stream.fd, F_GETFL) & ~O_NONBLOCK);
    ::dup2(saved, stream.fd);
    ::close(saved);
    reader.join();
    ::close(p[0]);

    std::vector<std::string> want{"first\n"};
    for (int w = 0; w < kWriters; ++w)
      for (int i = 0; i < kLines; ++i) want.push_back(line(w, i, lengthOf(i)));
    std::vector<std::string> lines;
    for (size_t at = 0; at < got.size();) {
      size_t end = got.find('\n', at);
      end = end == std::string::npos ? got.size() : end + 1;
      lines.push_back(got.substr(at, end - at));
      at = end;
    }
    ASSERT_FALSE(lines.empty()) << stream.name;
    EXPECT_EQ(lines.front(), "first\n") << stream.name;
    std::sort(lines.begin(), lines.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(lines.size(), want.size()) << stream.name;
    EXPECT_TRUE(lines == want) << stream.name;
  }
}

}  // namespace
}  // namespace dovecote::core
