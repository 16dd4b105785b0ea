/*
 * Serves connections on a worker thread while the test plays the client over the other end of a
 * socket pair, writing raw requests and reading until the stream ends. The handler picks its
 * behaviour by path, so one request can throw, promise more than it delivers or simply succeed.
 * The tests check that a failure ends its own connection and leaves the worker able to serve the
 * next one.
 */
#include "transport/connection.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <cstdio>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

namespace dovecote::transport {
namespace {

// Answers "/boom" by throwing, "/short" with a file piece longer than the
// file, and everything else with "ok".
class TestHandler : public Handler {
 public:
  void Serve(core::Reply& reply, const core::Request& request) override {
    if (request.path == "/boom") throw std::runtime_error("boom");
    if (request.path == "/short") {
      char name[] = "/tmp/dovecote-short-XXXXXX";
      int fd = mkstemp(name);
      // The name goes at once, but the file lives on until its last descriptor is closed, so
      // nothing is left in /tmp.
      unlink(name);
      if (write(fd, "0123456789", 10) != 10) std::abort();
      // The reply takes over the descriptor; the plain number used below stays valid because the
      // reply holds the file open.
      reply.AdoptFile(core::UniqueFd(fd));
      reply.SetContentLength(100);
      reply.Header().Set("Content-Type", "text/plain");
      reply.WriteFile(fd, 0, 100);
      return;
    }
    reply.Header().Set("Content-Type", "text/plain");
    reply.Write("ok");
  }
  void Done(const core::Request&) override { ++done; }
  // Atomic because the worker's thread counts while the test's thread reads.
  std::atomic<int> done{0};
};

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = std::thread([this] {
      // Without the guard, run() would return as soon as there was no work, before the first
      // connection is posted.
      auto guard = asio::make_work_guard(worker_.Context());
      worker_.Context().run();
    });
  }
  void TearDown() override {
    // The guard keeps run() going, so only stop() lets the join below finish.
    worker_.Context().stop();
    thread_.join();
  }
  // A connected pair: the worker serves one end, the test holds the other.
  int connect() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // Only the served end is non-blocking; the test's end blocks, which is what lets readAll wait
    // for data.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    int served = fds[0];
    // Posting makes ServeConnection run on the worker's thread. The descriptor is captured by
    // value, as the array is gone once connect returns.
    asio::post(worker_.Context(),
               [this, served] { ServeConnection(worker_, served, "127.0.0.1:5555"); });
    return fds[1];
  }
  // Returns only when the other end closes or a read fails, so a connection kept alive would block
  // the test here.
  static std::string readAll(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

  // Declared before the worker that is built from it, and so destroyed after it.
  TestHandler handler_;
  Worker worker_{handler_, nullptr};
  std::thread thread_;
};

TEST_F(ConnectionTest, FailingHandlerLogsAndClosesOnlyItsConnection) {
  testing::internal::CaptureStderr();
  int a = connect();
  std::string req = "GET /boom HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(write(a, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  EXPECT_EQ(readAll(a), "");  // closed without a reply
  close(a);
  // Taken after the stream has ended, so the test relies on the log being written before the
  // socket is closed.
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_search(
      err, std::regex(
               R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: panic serving 127\.0\.0\.1:5555: boom\n)")))
      << err;
  EXPECT_GT(err.size(), 80u);  // the call trace follows the line
  // A request whose handler threw is never reported as done.
  EXPECT_EQ(handler_.done, 0);

  // A second connection on the same worker shows that its loop outlived the exception.
  int b = connect();
  req = "GET /fine HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(write(b, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string got = readAll(b);
  close(b);
  EXPECT_NE(got.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  EXPECT_TRUE(got.ends_with("\r\n\r\nok")) << got;
}

TEST_F(ConnectionTest, BodyShorterThanAnnouncedEndsTheConnection) {
  int a = connect();
  // Both requests go out in one write, so the second is already waiting when the first reply falls
  // 90 bytes short.
  std::string req = "GET /short HTTP/1.1\r\nHost: x\r\n\r\nGET /fine HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(write(a, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string got = readAll(a);
  close(a);
  EXPECT_NE(got.find("Content-Length: 100\r\n"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\n0123456789")) << got;  // the second request is never answered
  // The short reply still counts as done, unlike the one that threw.
  EXPECT_EQ(handler_.done, 1);
}

}  // namespace
}  // namespace dovecote::transport
