/*
 * Checks the access log line that is appended for a request, along with the parts that go into it:
 * the address cut from the peer, the escaped path and the time text. The line tests pass in a
 * fixed time, so whole lines can be compared exactly; only the last test reads the clock. Escaping
 * gets a table of its own, because a path comes from the client and must not be able to break a
 * line, drive a terminal or reorder what is shown.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <string>

#include "server/file_server.hpp"

namespace dovecote::server {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kTime = "05/Mar/2024 14:02:09";

// Sets the four fields that the line tests vary and leaves the others as core::Request initializes
// them.
core::Request request(std::string_view method, std::string_view path, std::string_view proto,
                      std::string_view peer) {
  core::Request r;
  r.method = method;
  r.path = path;
  r.proto = proto;
  r.peer = peer;
  return r;
}

struct Case {
  const char* name;
  core::Request request;
  std::string line;
};

TEST(AccessLog, Line) {
  // In the expected lines "\\x0a" is four visible characters, not a line feed. The last row needs
  // the sv suffix because its path holds a zero byte: converted from a plain literal, the view
  // would end there and the bytes after it would go untested.
  const Case cases[] = {
      {"ipv4", request("GET", "/docs/a.txt", "HTTP/1.1", "127.0.0.1:54321"),
       "127.0.0.1 - - [05/Mar/2024 14:02:09] \"GET /docs/a.txt HTTP/1.1\" 200 -\n"},
      {"ipv6", request("GET", "/", "HTTP/1.1", "[::1]:54321"),
       "::1 - - [05/Mar/2024 14:02:09] \"GET / HTTP/1.1\" 200 -\n"},
      {"ipv6 zone", request("GET", "/", "HTTP/1.1", "[fe80::1%eth0]:80"),
       "fe80::1%eth0 - - [05/Mar/2024 14:02:09] \"GET / HTTP/1.1\" 200 -\n"},
      {"no colon", request("GET", "/", "HTTP/1.1", "@sock"),
       "@sock - - [05/Mar/2024 14:02:09] \"GET / HTTP/1.1\" 200 -\n"},
      {"head, http/1.0", request("HEAD", "/a", "HTTP/1.0", "10.0.0.2:1"),
       "10.0.0.2 - - [05/Mar/2024 14:02:09] \"HEAD /a HTTP/1.0\" 200 -\n"},
      {"star", request("PUT", "*", "HTTP/1.1", "127.0.0.1:2"),
       "127.0.0.1 - - [05/Mar/2024 14:02:09] \"PUT * HTTP/1.1\" 200 -\n"},
      {"empty path", request("GET", "", "HTTP/1.1", "127.0.0.1:2"),
       "127.0.0.1 - - [05/Mar/2024 14:02:09] \"GET  HTTP/1.1\" 200 -\n"},
      {"spaces, quotes, non-ASCII letters unchanged; the backslash escaped",
       request("GET", "/a b\"c'\\x\xc3\xa9~", "HTTP/1.1", "127.0.0.1:2"),
       "127.0.0.1 - - [05/Mar/2024 14:02:09] \"GET /a b\"c'\\x5cx\xc3\xa9~ HTTP/1.1\" 200 -\n"},
      {"line feed cannot forge a line",
       request("GET", "/x\n127.0.0.1 - - [x] \"GET /y HTTP/1.1\" 200 -", "HTTP/1.1", "1.2.3.4:5"),
       "1.2.3.4 - - [05/Mar/2024 14:02:09] \"GET /x\\x0a127.0.0.1 - - [x] \"GET /y HTTP/1.1\" 200 "
       "- HTTP/1.1\" 200 -\n"},
      {"terminal escapes and the edges of the range",
       request("GET", "/\x1b[31m\r\t\x7f\x00\x1f\x20\x80"sv, "HTTP/1.1", "127.0.0.1:2"),
       "127.0.0.1 - - [05/Mar/2024 14:02:09] \"GET /\\x1b[31m\\x0d\\x09\\x7f\\x00\\x1f \\x80 "
       "HTTP/1.1\" 200 -\n"},
  };
  for (const Case& c : cases) {
    // Text already in the buffer must survive, since the function appends and does not clear.
    std::string out = "kept|";
    appendAccessLogLine(out, c.request, kTime);
    EXPECT_EQ(out, "kept|" + c.line) << c.name;
  }
}

// The path as the line shows it, for paths that hold the bytes a terminal
// acts on, bytes that are not UTF-8, and characters that reorder the line.
TEST(AccessLog, PathEscapes) {
  struct Escape {
    const char* name;
    std::string_view path;
    // Just the path part; the loop puts the rest of the line around it.
    std::string_view logged;
  };
  // Escapes are written byte by byte, but whole characters decide: U+009B is c2 9b and both bytes
  // are escaped, while c2 a0, just past the C1 range, stays. After a byte that starts no valid
  // sequence, decoding resumes at the next one, so the letter behind 0xff survives. Escaping the
  // backslash keeps a typed "\x0a" (logged as "\x5cx0a") distinct from a real line feed. Some
  // literals are split because a C++ hex escape swallows every hex digit that follows: "\x9b"
  // directly before "2J" would take in the 2.
  const Escape cases[] = {
      {"backslash", "/lit\\x0a", "/lit\\x5cx0a"},
      {"line feed", "/lit\n", "/lit\\x0a"},
      {"C1 CSI",
       "/\xc2\x9b"
       "2J",
       "/\\xc2\\x9b"
       "2J"},
      {"C1 OSC with BEL",
       "/\xc2\x9d"
       "0;t\x07",
       "/\\xc2\\x9d"
       "0;t\\x07"},
      {"first C1", "/\xc2\x80", "/\\xc2\\x80"},
      {"last C1", "/\xc2\x9f", "/\\xc2\\x9f"},
      {"no-break space after C1", "/\xc2\xa0", "/\xc2\xa0"},
      {"lone CSI byte",
       "/\x9b"
       "2J",
       "/\\x9b"
       "2J"},
      {"lone 0xff, then a letter", "/\xff\xc3\xa9", "/\\xff\xc3\xa9"},
      {"cut sequence at the end", "/\xe2\x80", "/\\xe2\\x80"},
      {"cut sequence before ASCII", "/\xe6\x97x", "/\\xe6\\x97x"},
      {"overlong slash", "/\xc0\xaf", "/\\xc0\\xaf"},
      {"surrogate", "/\xed\xa0\x80", "/\\xed\\xa0\\x80"},
      {"above U+10FFFF", "/\xf4\x90\x80\x80", "/\\xf4\\x90\\x80\\x80"},
      {"LRE U+202A", "/\xe2\x80\xaa", "/\\xe2\\x80\\xaa"},
      {"RLO U+202E", "/\xe2\x80\xaetxt.exe", "/\\xe2\\x80\\xaetxt.exe"},
      {"LRI U+2066 to PDI U+2069", "/\xe2\x81\xa6x\xe2\x81\xa9",
       "/\\xe2\\x81\\xa6x\\xe2\\x81\\xa9"},
      {"U+2029 and U+202F stay", "/\xe2\x80\xa9\xe2\x80\xaf", "/\xe2\x80\xa9\xe2\x80\xaf"},
      {"U+2065 and U+206A stay", "/\xe2\x81\xa5\xe2\x81\xaa", "/\xe2\x81\xa5\xe2\x81\xaa"},
      {"letters of every length stay", "/caf\xc3\xa9-\xe6\x97\xa5-\xf0\x9f\x90\xa6",
       "/caf\xc3\xa9-\xe6\x97\xa5-\xf0\x9f\x90\xa6"},
  };
  for (const Escape& c : cases) {
    std::string out;
    appendAccessLogLine(out, request("GET", c.path, "HTTP/1.1", "127.0.0.1:2"), kTime);
    EXPECT_EQ(out, "127.0.0.1 - - [05/Mar/2024 14:02:09] \"GET " + std::string(c.logged) +
                       " HTTP/1.1\" 200 -\n")
        << c.name;
  }
}

// The port goes, and so do the brackets around an IPv6 address, whose own colons must stay. Text
// without a port, even empty text, comes back whole.
TEST(AccessLog, Ip) {
  EXPECT_EQ(ipOf("127.0.0.1:5555"), "127.0.0.1");
  EXPECT_EQ(ipOf("[::1]:5555"), "::1");
  EXPECT_EQ(ipOf("[::ffff:1.2.3.4]:80"), "::ffff:1.2.3.4");
  EXPECT_EQ(ipOf("peer"), "peer");
  EXPECT_EQ(ipOf(""), "");
}

// Formats a time independently of the cache, in local time, as the expected value for the test
// below.
std::string render(std::string_view layout, time_t t) {
  tm local;
  localtime_r(&t, &local);
  char buf[64];
  // strftime needs a terminated format, which a string_view does not promise, hence the
  // std::string. It returns 0 when the text does not fit the buffer, which would give an empty
  // result here.
  size_t n = strftime(buf, sizeof buf, std::string(layout).c_str(), &local);
  return std::string(buf, n);
}

// The cached rendering that the log uses is the one that timeLayout describes.
TEST(AccessLog, TimeLayout) {
  // The call is bracketed by two clock readings. The accepted window also reaches one second back,
  // so a cached text rendered just before the first reading still matches.
  time_t before = time(nullptr);
  std::string got(accessLogTime());
  time_t after = time(nullptr);
  // The second may turn between the readings; one of them must match.
  std::string early = render(timeLayout, before - 1);
  std::string now = render(timeLayout, before);
  std::string late = render(timeLayout, after);
  EXPECT_TRUE(got == early || got == now || got == late) << got << " vs " << now;
}

}  // namespace
}  // namespace dovecote::server
