/*
 * Runs AcceptLoop on real loopback listeners and checks what each callback receives and which
 * failure ends the loop. The loop occupies the test's own thread, so the callback has to shut the
 * listener down once it has seen enough connections; otherwise the test would wait for another one
 * forever.
 */
#include "transport/accept_loop.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "transport/test_sockets.hpp"

namespace dovecote::transport {
namespace {

// Builds the expected peer text; callers put the brackets around an IPv6 address themselves.
std::string withPort(std::string_view ip, int port) {
  std::string s(ip);
  return s + ":" + std::to_string(port);
}

TEST(AcceptLoop, HandsOverEachConnectionWithOptionsAndPeer) {
  // Port 0 lets the kernel pick a free one, and the empty host accepts both IPv4 and IPv6 clients.
  Listener l = mustListen(":0");
  int port = boundPort(l.fd.get());
  // The clients wait in the backlog until the loop runs on this thread.
  Client v4 = connectTo("127.0.0.1", port);
  Client v6 = connectTo("::1", port);
  std::vector<std::string> peers;
  core::Failure end = AcceptLoop(l, [&](core::UniqueFd socket, std::string peer) {
    peers.push_back(peer);
    int fd = socket.get();
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    // With these values a silent peer is given up after about 15 + 9 * 15 = 150 seconds.
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 9);
    // A listener that is shut down fails the next accept for good.
    if (peers.size() == 2) shutdown(l.fd.get(), SHUT_RDWR);
  });
  EXPECT_EQ(peers, (std::vector<std::string>{withPort("127.0.0.1", v4.localPort),
                                             withPort("[::1]", v6.localPort)}));
  EXPECT_EQ(end.text, "accept tcp [::]:" + std::to_string(port) + ": accept4: invalid argument");
  EXPECT_EQ(end.cause, "invalid argument");
}

TEST(AcceptLoop, WaitsForConnectionsThatComeLater) {
  Listener l = mustListen("127.0.0.1:0");
  int port = boundPort(l.fd.get());
  std::vector<std::string> peers;
  Client late;
  std::thread client([&] { late = connectTo("127.0.0.1", port); });
  core::Failure end = AcceptLoop(l, [&](core::UniqueFd, std::string peer) {
    peers.push_back(peer);
    shutdown(l.fd.get(), SHUT_RDWR);
  });
  // The accept can finish before connectTo returns on the other thread, so localPort may be read
  // only after the join.
  client.join();
  EXPECT_EQ(peers, std::vector<std::string>{withPort("127.0.0.1", late.localPort)});
  EXPECT_EQ(end.cause, "invalid argument");
}
}  // namespace
}  // namespace dovecote::transport
