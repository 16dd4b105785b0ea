#include "responder/type_table.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "core/ascii_case.hpp"
#include "core/token_chars.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"

namespace dovecote::responder {
namespace {

constexpr size_t npos = std::string_view::npos;

// ---- Lower-casing ----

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

char32_t simpleLower(char32_t c) {
  const auto* it = std::upper_bound(std::begin(kCaseRanges), std::end(kCaseRanges), c,
                                    [](char32_t v, const CaseRange& r) { return v < r.first; });
  if (it == std::begin(kCaseRanges)) return c;
  --it;
  if (c > it->last || (it->alternate && ((c - it->first) & 1))) return c;
  return static_cast<char32_t>(static_cast<int32_t>(c) + it->delta);
}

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

// ---- Media types ----

size_t tokenEnd(std::string_view s, size_t i) {
  while (i < s.size() && core::IsTokenChar(s[i])) ++i;
  return i;
}

// The end of the quoted string that starts at s[i] == '"', or npos.
size_t quotedEnd(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c == '\\') {
      if (++i == s.size()) return npos;
      c = static_cast<unsigned char>(s[i]);
    }
    if ((c < 0x20 && c != '\t') || c == 0x7F) return npos;
  }
  return npos;
}

size_t skipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

struct Parameter {
  std::string_view name;
  std::string_view value;
};

// Splits "type[/subtype] *(; name=value) [;]" into its base and parameters;
// false when it is not of that form.
bool parseMediaType(std::string_view text, std::string_view& base, std::vector<Parameter>& params) {
  size_t i = tokenEnd(text, 0);
  if (i == 0) return false;
  if (i < text.size() && text[i] == '/') {
    size_t j = tokenEnd(text, i + 1);
    if (j == i + 1) return false;
    i = j;
  }
  base = text.substr(0, i);
  for (i = skipBlanks(text, i); i < text.size(); i = skipBlanks(text, i)) {
    if (text[i] != ';') return false;
    i = skipBlanks(text, i + 1);
    if (i == text.size()) break;  // a trailing ";" is harmless
    size_t nameEnd = tokenEnd(text, i);
    if (nameEnd == i || nameEnd == text.size() || text[nameEnd] != '=') return false;
    size_t valueStart = nameEnd + 1;
    size_t valueEnd = valueStart < text.size() && text[valueStart] == '"'
                          ? quotedEnd(text, valueStart)
                          : tokenEnd(text, valueStart);
    if (valueEnd == npos || valueEnd == valueStart) return false;
    params.push_back({text.substr(i, nameEnd - i), text.substr(valueStart, valueEnd - valueStart)});
    i = valueEnd;
  }
  return true;
}

// ---- The table ----

constexpr std::pair<std::string_view, std::string_view> kBuiltInRows[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The next field of a line split at runs of white space; empty at its end.
std::string_view nextField(std::string_view line, size_t& pos) {
  while (pos < line.size() && isBlank(line[pos])) ++pos;
  size_t start = pos;
  while (pos < line.size() && !isBlank(line[pos])) ++pos;
  return line.substr(start, pos - start);
}

// False when the file cannot be opened. The file is opened non-blocking so
// that a named pipe in its place cannot stall the first lookup; a read that
// fails ends the file there, without its unfinished last line.
bool readLines(std::string_view path, const LineSplitter::OnLine& onLine) {
  core::UniqueFd fd(::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return false;
  LineSplitter splitter(onLine);
  std::vector<char> buffer(LineSplitter::kMaxLine);
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) {
      splitter.finish();
      break;
    }
    splitter.feed(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  return true;
}

}  // namespace

size_t lowerCaseInto(std::string_view text, std::span<char> out) {
  size_t n = 0;
  for (size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    char32_t cp = 0;
    size_t inLen = b < 0x80 ? 0 : core::DecodeUtf8(text.substr(i), cp);
    if (inLen == 0) {  // ASCII, or a byte that stays as it is
      if (n == out.size()) return npos;
      out[n++] = core::AsciiLower(text[i]);
      ++i;
      continue;
    }
    char encoded[4];
    size_t outLen = encodeUtf8(simpleLower(cp), encoded);
    if (out.size() - n < outLen) return npos;
    std::memcpy(out.data() + n, encoded, outLen);
    n += outLen;
    i += inLen;
  }
  return n;
}

std::string lowerCased(std::string_view text) {
  std::string lower(text.size(), '\0');
  lower.resize(lowerCaseInto(text, lower));
  return lower;
}

std::string normalizedType(std::string_view type) {
  std::string_view base;
  std::vector<Parameter> params;
  if (!parseMediaType(type, base, params)) return {};
  bool hasCharset = std::any_of(params.begin(), params.end(), [](const Parameter& p) {
    return core::EqualsIgnoreCase(p.name, "charset");
  });
  if (!type.starts_with("text/") || hasCharset) return std::string(type);
  // Parameters other than the charset carry meaning (format=flowed, say),
  // so they stay, in a canonical spelling.
  std::string stored = lowerCased(base);
  for (const Parameter& p : params) {
    stored += "; ";
    stored += lowerCased(p.name);
    stored += '=';
    stored += p.value;
  }
  stored += "; charset=utf-8";
  return stored;
}

void LineSplitter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t lf = bytes.find('\n');
    std::string_view piece = bytes.substr(0, lf);
    if (lf == npos) {
      if (skipping_) return;
      if (pending_.size() + piece.size() > kMaxLine) {
        skipping_ = true;
        pending_.clear();
      } else {
        pending_.append(piece);
      }
      return;
    }
    bytes.remove_prefix(lf + 1);
    if (std::exchange(skipping_, false)) continue;
    if (pending_.size() + piece.size() + 1 > kMaxLine) {
      pending_.clear();
    } else if (pending_.empty()) {
      emit(piece);
    } else {
      pending_.append(piece);
      emit(pending_);
      pending_.clear();
    }
  }
}

void LineSplitter::finish() {
  if (!skipping_ && !pending_.empty()) emit(pending_);
  pending_.clear();
  skipping_ = false;
}

void LineSplitter::emit(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  onLine_(line);
}

TypeTable::TypeTable() {
  for (auto [extension, type] : kBuiltInRows) {
    exact_.emplace(extension, type);
    lower_.emplace(extension, type);
  }
}

TypeTable TypeTable::fromFiles(std::span<const std::string_view> globFiles,
                               std::span<const std::string_view> typeFiles) {
  TypeTable table;
  for (std::string_view path : globFiles) {
    if (readLines(path, [&](std::string_view line) { table.addGlobLine(line); })) return table;
  }
  for (std::string_view path : typeFiles) {
    readLines(path, [&](std::string_view line) { table.addTypeLine(line); });
  }
  return table;
}

std::string_view TypeTable::lookup(std::string_view extension) const {
  if (auto it = exact_.find(extension); it != exact_.end()) return it->second;
  std::array<char, kMaxExtension> lower;
  size_t n = lowerCaseInto(extension, lower);
  if (n == npos) return {};
  if (auto it = lower_.find(std::string_view(lower.data(), n)); it != lower_.end()) {
    return it->second;
  }
  return {};
}

void TypeTable::addGlobLine(std::string_view line) {
  std::array<std::string_view, 3> fields;
  size_t count = 0;
  for (size_t start = 0; count < fields.size();) {
    size_t colon = line.find(':', start);
    fields[count++] = line.substr(start, colon == npos ? npos : colon - start);
    if (colon == npos) break;
    start = colon + 1;
  }
  if (count < 3) return;
  auto [weight, type, glob] = fields;
  if (weight.empty() || weight[0] == '#' || glob.size() < 3 || !glob.starts_with("*.")) return;
  std::string_view extension = glob.substr(1);
  if (extension.find_first_of("?*[") != npos || exact_.contains(extension)) return;
  std::string stored = normalizedType(type);
  if (!stored.empty()) enter(extension, stored, false);
}

void TypeTable::addTypeLine(std::string_view line) {
  size_t pos = 0;
  std::string_view type = nextField(line, pos);
  if (type.empty() || type[0] == '#') return;
  std::string stored;
  for (std::string_view field = nextField(line, pos); !field.empty() && field[0] != '#';
       field = nextField(line, pos)) {
    if (stored.empty()) stored = normalizedType(type);
    if (stored.empty()) return;
    enter(std::string(".").append(field), stored, true);
  }
}

// A glob file never replaces: its first line for an extension wins, and a
// built-in row keeps both its keys (so "*.JPG" cannot retype ".Jpg" either).
void TypeTable::enter(std::string_view extension, std::string_view type, bool replace) {
  if (extension.size() > kMaxExtension) return;
  std::string lower = lowerCased(extension);
  if (replace) {
    exact_.insert_or_assign(std::string(extension), std::string(type));
    lower_.insert_or_assign(std::move(lower), std::string(type));
  } else {
    exact_.try_emplace(std::string(extension), type);
    lower_.try_emplace(std::move(lower), type);
  }
}

}  // namespace dovecote::responder
