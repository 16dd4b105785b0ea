/*
 * Checks how paths are handled as text: shortened to their plainest form, searched for ".." as a
 * whole segment, and accepted as names only when they are well-formed UTF-8 without a NUL.
 * Shortening splits at forward slashes alone, while the search for ".." takes backslashes as
 * separators too, so "/a\..\b" passes through the first unchanged and is still caught by the
 * second.
 */
#include "responder/path_clean.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace dovecote::responder {
namespace {

using namespace std::string_literals;

// An empty result is written as ".", and a trailing slash goes unless it is the root itself. In
// "a/b/../../.." the first two ".." use up b and a, and the third has nothing left to remove, so
// it stays.
TEST(CleanPath, Table) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {".///.", "."},
      {"/", "/"},
      {"//", "/"},
      {"/.", "/"},
      {"a/b", "a/b"},
      {"a//b///c", "a/b/c"},
      {"a/./b/.", "a/b"},
      {"a/b/", "a/b"},
      {"/a/b/", "/a/b"},
      {".//docs/a.txt", "docs/a.txt"},
      {"/a/./b//c", "/a/b/c"},
      // ".." takes the element before it with it.
      {"a/../b", "b"},
      {"a/b/../..", "."},
      {"a/b/../../..", ".."},
      {"/a/b/../../..", "/"},
      // At the start of a rooted path ".." goes; of an unrooted one it stays.
      {"/..", "/"},
      {"/../a", "/a"},
      {"/../../a/..", "/"},
      {"..", ".."},
      {"../site/x", "../site/x"},
      {"../../a/../b", "../../b"},
      {"a/../../b", "../b"},
      {"./../a", "../a"},
      // Elements that merely contain dots are names.
      {"...", "..."},
      {"a/.../b", "a/.../b"},
      {"a..b/..", "."},
      {"/.hidden/", "/.hidden"},
      {"..a/b", "..a/b"},
      {"./*", "*"},
      {"./www*", "www*"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << "input: " << in;
}

TEST(CleanPath, LeavesBytesInsideElementsAlone) {
  EXPECT_EQ(cleanPath("/a\\..\\b/./c\xFF"), "/a\\..\\b/c\xFF");
  // The s suffix keeps the zero byte, where a plain literal would end. "x\0y" is one element, and
  // the ".." after it removes it whole.
  EXPECT_EQ(cleanPath("x\0y/../z"s), "z");
  EXPECT_EQ(cleanPath("/x\0y"s), "/x\0y"s);
}

// A segment counts only when it is exactly "..": with a letter, a third dot or even a space added
// it is an ordinary name.
TEST(HasParentSegment, Table) {
  const std::pair<std::string_view, bool> cases[] = {
      {"/a/../b", true},   {"/..", true},
      {"..", true},        {"/../x", true},
      {"/..\\x", true},     // %5C decoded
      {"/a\\..\\b", true},  // backslashes alone
      {"\\..", true},      {"/docs/../index.html", true},
      {"//..//", true},    {"/a/..", true},
      {"/a..b", false},    {"/.../x", false},
      {"/...", false},     {"/.. /", false},
      {"/..a", false},     {"/a/b", false},
      {"/", false},        {"", false},
      {"*", false},        {"/./x", false},
  };
  for (auto [in, want] : cases) EXPECT_EQ(hasParentSegment(in), want) << "input: " << in;
}

TEST(IsOpenableName, Utf8WithoutNul) {
  // The first byte can narrow the range of the second: at least A0 after E0, at most 9F after ED,
  // at least 90 after F0, at most 8F after F4. The rows on both sides of these limits cover
  // overlong forms, surrogates and values past U+10FFFF.
  const std::pair<std::string, bool> cases[] = {
      {"a.txt", true},
      {".", true},
      {"caf\xC3\xA9", true},
      {"\xE2\x82\xAC", true},      // U+20AC
      {"\xF0\x9F\x98\x80", true},  // U+1F600
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
      {"\xEF\xBF\xBF", true},      // U+FFFF
      {"x\0y"s, false},
      {"\0"s, false},
      {"\xFF", false},
      {"a\x80", false},  // lone continuation byte
      {"\xC3", false},   // cut short
      {"\xE2\x82", false},
      {"\xC0\xAF", false},  // overlong "/"
      {"\xC1\xBF", false},
      {"\xE0\x9F\xBF", false},      // overlong
      {"\xF0\x8F\xBF\xBF", false},  // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xED\x9F\xBF", true},       // just below the surrogates
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xC3\x28", false},
  };
  for (const auto& [in, want] : cases) {
    std::string shown;
    // Shown as numbers because many of the names are not printable; unsigned char makes FF read
    // 255 and not -1.
    for (unsigned char c : in) shown += std::to_string(c) + " ";
    EXPECT_EQ(isOpenableName(in), want) << "bytes: " << shown;
  }
}

}  // namespace
}  // namespace dovecote::responder
