// Content type detection from a file's first bytes.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "responder/content_types.hpp"

namespace dovecote::responder {
namespace {

using namespace std::string_view_literals;

// Chooses the comparison that matches() runs for a row. The mp4 and text kinds are computed from
// the data alone, so their rows leave the pattern empty.
enum class Kind { tag, masked, prefix, mp4, text };

// One row of the detection table. The views own nothing, so what they point at has to be static:
// literals, or the namespace-scope arrays kEotPattern and kEotMask.
struct Signature {
  Kind kind;
  std::string_view pattern;
  std::string_view mask;  // masked kind: one byte per pattern byte, 00 for any
  bool afterWhiteSpace;   // masked kind: matched from the first non-white-space byte
  std::string_view type;
};

constexpr std::string_view kHtml = "text/html; charset=utf-8";

constexpr Signature tag(std::string_view pattern) { return {Kind::tag, pattern, {}, false, kHtml}; }
constexpr Signature prefix(std::string_view pattern, std::string_view type) {
  return {Kind::prefix, pattern, {}, false, type};
}
constexpr Signature masked(std::string_view pattern, std::string_view mask, std::string_view type,
                           bool afterWhiteSpace = false) {
  return {Kind::masked, pattern, mask, afterWhiteSpace, type};
}

// 34 bytes of anything, then "LP".
constexpr auto kEotPattern = [] {
  std::array<char, 36> bytes{};
  bytes[34] = 'L';
  bytes[35] = 'P';
  return bytes;
}();
// A zero mask byte paired with a zero pattern byte accepts anything, which covers the first 34
// positions. Data shorter than 36 bytes still cannot match.
constexpr auto kEotMask = [] {
  std::array<char, 36> bytes{};
  bytes[34] = bytes[35] = '\xFF';
  return bytes;
}();

// Tried in order; the first match wins, so the order is part of the data.
constexpr Signature kSignatures[] = {
    tag("<!DOCTYPE HTML"),
    tag("<HTML"),
    tag("<HEAD"),
    tag("<SCRIPT"),
    tag("<IFRAME"),
    tag("<H1"),
    tag("<DIV"),
    tag("<FONT"),
    tag("<TABLE"),
    tag("<A"),
    tag("<STYLE"),
    tag("<TITLE"),
    tag("<B"),
    tag("<BODY"),
    tag("<BR"),
    tag("<P"),
    tag("<!--"),
    masked("<?xml", "\xFF\xFF\xFF\xFF\xFF"sv, "text/xml; charset=utf-8", true),
    prefix("%PDF-", "application/pdf"),
    prefix("%!PS-Adobe-", "application/postscript"),
    masked("\xFE\xFF\0\0"sv, "\xFF\xFF\0\0"sv, "text/plain; charset=utf-16be"),
    masked("\xFF\xFE\0\0"sv, "\xFF\xFF\0\0"sv, "text/plain; charset=utf-16le"),
    masked("\xEF\xBB\xBF\0"sv, "\xFF\xFF\xFF\0"sv, "text/plain; charset=utf-8"),
    prefix("\0\0\x01\0"sv, "image/x-icon"),
    prefix("\0\0\x02\0"sv, "image/x-icon"),
    prefix("BM", "image/bmp"),
    prefix("GIF87a", "image/gif"),
    prefix("GIF89a", "image/gif"),
    masked("RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv,
           "image/webp"),
    prefix("\x89PNG\r\n\x1A\n", "image/png"),
    prefix("\xFF\xD8\xFF", "image/jpeg"),
    masked("FORM\0\0\0\0AIFF"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/aiff"),
    masked("ID3", "\xFF\xFF\xFF", "audio/mpeg"),
    masked("OggS\0"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"),
    masked("MThd\0\0\0\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"),
    masked("RIFF\0\0\0\0AVI "sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "video/avi"),
    masked("RIFF\0\0\0\0WAVE"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/wave"),
    {Kind::mp4, {}, {}, false, "video/mp4"},
    prefix("\x1A\x45\xDF\xA3", "video/webm"),
    masked({kEotPattern.data(), kEotPattern.size()}, {kEotMask.data(), kEotMask.size()},
           "application/vnd.ms-fontobject"),
    prefix("\0\x01\0\0"sv, "font/ttf"),
    prefix("OTTO", "font/otf"),
    prefix("ttcf", "font/collection"),
    prefix("wOFF", "font/woff"),
    prefix("wOF2", "font/woff2"),
    prefix("\x1F\x8B\x08", "application/x-gzip"),
    prefix("PK\x03\x04", "application/zip"),
    prefix("Rar!\x1A\x07\0"sv, "application/x-rar-compressed"),
    prefix("Rar!\x1A\x07\x01\0"sv, "application/x-rar-compressed"),
    prefix("\0asm"sv, "application/wasm"),
    {Kind::text, {}, {}, false, "text/plain; charset=utf-8"},
};
static_assert(std::size(kSignatures) == 51);

// matchesMasked indexes the mask by pattern position, so a shorter mask would be read past its
// end. A mask literal that holds NUL bytes but lacks the sv suffix ends at the first NUL and is
// caught here.
constexpr bool checkMasks() {
  for (const Signature& s : kSignatures) {
    if (s.kind == Kind::masked && s.mask.size() != s.pattern.size()) return false;
  }
  return true;
}
static_assert(checkMasks(), "a mask needs one byte per pattern byte");

// Vertical tab, 0x0B, is left out. It counts as binary in kBinaryBytes, so a file that starts with
// one does not pass as text.
bool isWhiteSpace(unsigned char b) {
  return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

// Text bytes include ESC, FF and DEL; a lookup table keeps the scan of up
// to 512 bytes to one load per byte.
constexpr auto kBinaryBytes = [] {
  std::array<bool, 256> binary{};
  // Only bytes below 0x20 can be binary, and of these 0x09, 0x0A, 0x0C, 0x0D and 0x1B stay text.
  // Bytes from 0x80 up stay false, so text in UTF-8 or Latin-1 passes.
  for (int b = 0; b < 0x20; ++b) {
    binary[b] = b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || b >= 0x1C;
  }
  return binary;
}();

// An upper-case pattern letter also takes its lower-case form, 32 higher; other pattern bytes must
// be equal. One byte more than the pattern is required because the name has to end in a space or
// '>'. That keeps the "<B" row from firing on "<BODY", where the next byte is 'O'.
bool matchesTag(std::string_view data, std::string_view pattern) {
  if (data.size() < pattern.size() + 1) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char p = pattern[i];
    char d = data[i];
    if (p >= 'A' && p <= 'Z' ? (d != p && d != p + 32) : d != p) return false;
  }
  char after = data[pattern.size()];
  return after == ' ' || after == '>';
}

// The data byte is masked but the pattern byte is not, so a pattern bit set where the mask is
// clear could never match. Masked-out bytes still count towards the length: a file of just EF BB
// BF is too short for its four-byte row and falls through to the text row.
bool matchesMasked(std::string_view data, std::string_view pattern, std::string_view mask) {
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    auto u = [](char c) { return static_cast<unsigned char>(c); };
    if ((u(data[i]) & u(mask[i])) != u(pattern[i])) return false;
  }
  return true;
}

bool matchesMp4(std::string_view data) {
  if (data.size() < 12) return false;
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[i])); };
  // Big-endian length of the leading box: 00 00 00 18 gives 24.
  uint32_t boxSize = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // The box has to lie wholly within the sniffed data, which also keeps the brand reads below in
  // range. A size of 24 makes the loop look at offsets 8, 16 and 20; a size of 8 or less leaves it
  // nothing to look at.
  if (boxSize > data.size() || boxSize % 4 != 0 || data.substr(4, 4) != "ftyp") return false;
  // The brands start at 8; 12 holds the minor version, not a brand.
  for (size_t offset = 8; offset < boxSize; offset += 4) {
    // Three characters decide, so "mp41" and "mp42" both count.
    if (offset != 12 && data.substr(offset, 3) == "mp4") return true;
  }
  return false;
}

// True for an empty view, so an empty file or one of white space alone is reported as plain text.
bool matchesText(std::string_view data) {
  return std::none_of(data.begin(), data.end(),
                      [](char c) { return kBinaryBytes[static_cast<unsigned char>(c)]; });
}

bool matches(const Signature& s, std::string_view data, size_t firstNonWhite) {
  switch (s.kind) {
    case Kind::tag:
      return matchesTag(data.substr(firstNonWhite), s.pattern);
    case Kind::masked:
      return matchesMasked(s.afterWhiteSpace ? data.substr(firstNonWhite) : data, s.pattern,
                           s.mask);
    case Kind::prefix:
      // The first byte rejects nearly every row without a call to memcmp.
      return !data.empty() && data[0] == s.pattern[0] && data.starts_with(s.pattern);
    case Kind::mp4:
      return matchesMp4(data);
    case Kind::text:
      return matchesText(data.substr(firstNonWhite));
  }
  return false;
}

}  // namespace

// The result points at a literal, so it stays valid after data is gone.
std::string_view DetectContentType(std::string_view data) {
  data = data.substr(0, kSniffLength);
  size_t firstNonWhite = 0;
  while (firstNonWhite < data.size() &&
         isWhiteSpace(static_cast<unsigned char>(data[firstNonWhite])))
    ++firstNonWhite;
  // The text row has to stay last: "%PDF-1.7" holds no binary byte either and would be reported as
  // plain text if that row were tried sooner.
  for (const Signature& s : kSignatures) {
    if (matches(s, data, firstNonWhite)) return s.type;
  }
  return "application/octet-stream";
}

}  // namespace dovecote::responder
