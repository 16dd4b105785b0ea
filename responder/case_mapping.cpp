/*
 * Lower-cases text one code point at a time. The string form makes a buffer as long as its input
 * and passes it to the span form, which walks the text, decodes each non-ASCII sequence, maps it
 * through a sorted range table and encodes the result again. ASCII bytes and bytes that do not
 * decode bypass the table. The string form depends on the table never mapping to a longer
 * encoding, so a new row has to keep that as well as the order.
 */
#include "responder/case_mapping.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "core/ascii_case.hpp"
#include "core/utf8.hpp"

namespace dovecote::responder {
namespace {

constexpr size_t npos = std::string_view::npos;

// Code points first..last map to code point + delta; with alternate set,
// only every second one does (first, first + 2, ...), the others being the
// lower-case partners already.
struct CaseRange {
  char32_t first;
  char32_t last;
  int32_t delta;
  bool alternate;
};

// Sorted by first. No target is itself a source, so lower-casing twice
// changes nothing, and no target takes more UTF-8 bytes than its source.
constexpr CaseRange kCaseRanges[] = {
    {0x0041, 0x005A, 32, false},    {0x00C0, 0x00D6, 32, false},    {0x00D8, 0x00DE, 32, false},
    {0x0100, 0x012F, 1, true},      {0x0130, 0x0130, -199, false},  {0x0132, 0x0137, 1, true},
    {0x0139, 0x0148, 1, true},      {0x014A, 0x0177, 1, true},      {0x0178, 0x0178, -121, false},
    {0x0179, 0x017E, 1, true},      {0x01C4, 0x01C4, 2, false},     {0x01C5, 0x01C5, 1, false},
    {0x01C7, 0x01C7, 2, false},     {0x01C8, 0x01C8, 1, false},     {0x01CA, 0x01CA, 2, false},
    {0x01CB, 0x01CB, 1, false},     {0x01CD, 0x01DC, 1, true},      {0x01DE, 0x01EF, 1, true},
    {0x01F1, 0x01F1, 2, false},     {0x01F2, 0x01F2, 1, false},     {0x01F4, 0x01F4, 1, false},
    {0x01F8, 0x021F, 1, true},      {0x0222, 0x0233, 1, true},      {0x0246, 0x024F, 1, true},
    {0x0370, 0x0373, 1, true},      {0x0376, 0x0376, 1, false},     {0x037F, 0x037F, 116, false},
    {0x0386, 0x0386, 38, false},    {0x0388, 0x038A, 37, false},    {0x038C, 0x038C, 64, false},
    {0x038E, 0x038F, 63, false},    {0x0391, 0x03A1, 32, false},    {0x03A3, 0x03AB, 32, false},
    {0x03CF, 0x03CF, 8, false},     {0x03D8, 0x03EF, 1, true},      {0x03F4, 0x03F4, -60, false},
    {0x03F7, 0x03F7, 1, false},     {0x03F9, 0x03F9, -7, false},    {0x03FA, 0x03FA, 1, false},
    {0x03FD, 0x03FF, -130, false},  {0x0400, 0x040F, 80, false},    {0x0410, 0x042F, 32, false},
    {0x0460, 0x0481, 1, true},      {0x048A, 0x04BF, 1, true},      {0x04C0, 0x04C0, 15, false},
    {0x04C1, 0x04CE, 1, true},      {0x04D0, 0x052F, 1, true},      {0x0531, 0x0556, 48, false},
    {0x10A0, 0x10C5, 7264, false},  {0x10C7, 0x10C7, 7264, false},  {0x10CD, 0x10CD, 7264, false},
    {0x1E00, 0x1E95, 1, true},      {0x1E9E, 0x1E9E, -7615, false}, {0x1EA0, 0x1EFF, 1, true},
    {0x2126, 0x2126, -7517, false}, {0x212A, 0x212A, -8383, false}, {0x212B, 0x212B, -8262, false},
    {0x2132, 0x2132, 28, false},    {0x2160, 0x216F, 16, false},    {0x2183, 0x2183, 1, false},
    {0x24B6, 0x24CF, 26, false},    {0x2C00, 0x2C2F, 48, false},    {0xFF21, 0xFF3A, 32, false},
    {0x10400, 0x10427, 40, false},
};

// upper_bound finds the first range that starts after c, so the one before it is the only range
// that can hold c. U+0100 lies at offset 0 of an alternating range and becomes U+0101; U+0101 is
// at offset 1 and stays.
char32_t simpleLower(char32_t c) {
  const auto* it = std::upper_bound(std::begin(kCaseRanges), std::end(kCaseRanges), c,
                                    [](char32_t v, const CaseRange& r) { return v < r.first; });
  if (it == std::begin(kCaseRanges)) return c;
  --it;
  if (c > it->last || (it->alternate && ((c - it->first) & 1))) return c;
  // The sum is done in signed arithmetic because some deltas are negative: U+0130 is 304, and 304
  // - 199 = 105, the letter "i".
  return static_cast<char32_t>(static_cast<int32_t>(c) + it->delta);
}

// Returns the number of bytes written; out must have room for four. U+043A takes the two-byte
// form: 0xC0 | 0x10 = 0xD0, then 0x80 | 0x3A = 0xBA.
size_t encodeUtf8(char32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

}  // namespace

size_t lowerCaseInto(std::string_view text, std::span<char> out) {
  size_t n = 0;
  for (size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    char32_t cp = 0;
    size_t inLen = b < 0x80 ? 0 : core::DecodeUtf8(text.substr(i), cp);
    if (inLen == 0) {  // ASCII, or a byte that stays as it is
      // When npos is returned, out may already hold the start of the result.
      if (n == out.size()) return npos;
      out[n++] = core::AsciiLower(text[i]);
      // Only one byte is skipped, so decoding is tried again at the very next byte after a
      // malformed one.
      ++i;
      continue;
    }
    char encoded[4];
    size_t outLen = encodeUtf8(simpleLower(cp), encoded);
    // n never passes out.size(), so the subtraction cannot wrap. A sequence is written whole or
    // not at all.
    if (out.size() - n < outLen) return npos;
    std::memcpy(out.data() + n, encoded, outLen);
    n += outLen;
    // Input and output advance separately because a mapping can shrink: U+1E9E takes three bytes,
    // its partner U+00DF two.
    i += inLen;
  }
  return n;
}

std::string lowerCased(std::string_view text) {
  std::string lower(text.size(), '\0');
  // The buffer is filled first, then cut to the length used. It cannot be too small while no
  // mapping grows; an npos here would make resize throw.
  lower.resize(lowerCaseInto(text, lower));
  return lower;
}

}  // namespace dovecote::responder
