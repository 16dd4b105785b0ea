/*
 * Pins down the byte-level helpers for hex digits, ASCII case folding, token characters and UTF-8
 * decoding. The tests share no state and are mostly tables of inputs chosen at the edges of each
 * accepted range, with the nearest refused values beside them. The token test instead goes through
 * all 256 byte values.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/ascii_case.hpp"
#include "core/hex.hpp"
#include "core/token_chars.hpp"
#include "core/utf8.hpp"

namespace dovecote::core {
namespace {

using namespace std::string_view_literals;

TEST(HexValue, DigitsOfEitherCaseAndTheirNeighbours) {
  const std::pair<char, int> cases[] = {
      {'0', 0},  {'9', 9},   {'a', 10},    {'f', 15},    {'A', 10}, {'F', 15},
      {'/', -1}, {':', -1},  {'`', -1},    {'g', -1},    {'@', -1}, {'G', -1},
      {' ', -1}, {'\0', -1}, {'\xff', -1}, {'\xb0', -1},  // 0x30 with the high bit set is no digit
  };
  for (auto [c, want] : cases) EXPECT_EQ(HexValue(c), want) << int(c);
  // Ties both digit tables to HexValue, so a misplaced digit in either one fails.
  for (int v = 0; v < 16; ++v) {
    EXPECT_EQ(HexValue(kLowerHexDigits[v]), v);
    EXPECT_EQ(HexValue(kUpperHexDigits[v]), v);
  }
}

TEST(EqualsIgnoreCase, OnlyAsciiLettersFold) {
  const std::tuple<std::string_view, std::string_view, bool> cases[] = {
      {"Content-Length", "content-LENGTH", true},
      {"", "", true},
      {"Host", "Hos", false},
      {"Host", "Hosts", false},
      // Bytes that differ from a letter by 0x20 but are none.
      {"@", "`", false},
      {"[", "{", false},
      {"]", "}", false},
      {"^", "~", false},
      {"\xc4", "\xe4", false},  // Latin-1 letters are bytes here, not letters
  };
  // Checked in both directions, since folding just one argument would pass a one-way test.
  for (auto [a, b, want] : cases) {
    EXPECT_EQ(EqualsIgnoreCase(a, b), want) << a << " / " << b;
    EXPECT_EQ(EqualsIgnoreCase(b, a), want) << b << " / " << a;
  }
}

TEST(IsTokenChar, TheDelimitersAndControlsAreNot) {
  const std::string_view token =
      "!#$%&'*+-.^_`|~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // The counter is an int because an unsigned char would wrap before 256 and never end the loop.
  // NUL is expected to be refused, as the literal's view stops before its terminator.
  for (int c = 0; c < 256; ++c) {
    bool want = token.find(static_cast<char>(c)) != std::string_view::npos;
    EXPECT_EQ(IsTokenChar(static_cast<char>(c)), want) << c;
  }
}

// The accepted rows sit at the first and last code point of a sequence length or beside the
// surrogate gap. F4 90 80 80 would decode to 0x110000, one past the last code point.
TEST(DecodeUtf8, WellFormedSequencesOnly) {
  struct Case {
    std::string_view bytes;
    size_t length;  // 0: not well-formed
    char32_t cp;
  };
  // The NUL row needs its sv suffix; without it the view would be empty and repeat the empty-input
  // row.
  const Case cases[] = {
      {"a", 1, U'a'},
      {"\0"sv, 1, 0},
      {"\x7f", 1, 0x7f},
      {"ab", 1, U'a'},  // only the first sequence counts
      {"\xc2\x80", 2, 0x80},
      {"\xdf\xbf", 2, 0x7ff},
      {"\xe0\xa0\x80", 3, 0x800},
      {"\xed\x9f\xbf", 3, 0xd7ff},
      {"\xee\x80\x80", 3, 0xe000},
      {"\xef\xbf\xbf", 3, 0xffff},
      {"\xf0\x90\x80\x80", 4, 0x10000},
      {"\xf4\x8f\xbf\xbf", 4, 0x10ffff},
      {"", 0, 0},
      {"\x80", 0, 0},              // a continuation byte first
      {"\xc0\xaf", 0, 0},          // overlong
      {"\xc1\xbf", 0, 0},          // overlong
      {"\xe0\x9f\xbf", 0, 0},      // overlong
      {"\xf0\x8f\xbf\xbf", 0, 0},  // overlong
      {"\xed\xa0\x80", 0, 0},      // a surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xf5\x80\x80\x80", 0, 0},
      {"\xff", 0, 0},
      {"\xc2", 0, 0},  // cut short
      {"\xe2\x82", 0, 0},
      {"\xf0\x9f\x98", 0, 0},
      {"\xc2\x41", 0, 0},  // no continuation
      {"\xe2\x82\x41", 0, 0},
      {"\xf0\x9f\x98\xc0", 0, 0},
  };
  for (const Case& c : cases) {
    // The code point is compared only after a success, so its value after a failure is left open.
    char32_t cp = 0;
    size_t n = DecodeUtf8(c.bytes, cp);
    EXPECT_EQ(n, c.length) << testing::PrintToString(std::string(c.bytes));
    if (n != 0) {
      EXPECT_EQ(cp, c.cp) << testing::PrintToString(std::string(c.bytes));
    }
  }
}

}  // namespace
}  // namespace dovecote::core
