/*
 * Checks a media type and builds the text to store for it. The small scanners take a position and
 * return the one just after what they matched, and the parser chains them from left to right to
 * cut out a base and parameters. Those pieces are views into the caller's text, so they must not
 * outlive it; normalizedType copies them into its result.
 */
#include "responder/media_type.hpp"

#include <algorithm>
#include <vector>

#include "core/ascii_case.hpp"
#include "core/token_chars.hpp"
#include "responder/case_mapping.hpp"

namespace dovecote::responder {
namespace {

constexpr size_t npos = std::string_view::npos;

// Returns i unchanged when no token character stands there, which the parser reads as a missing
// token.
size_t tokenEnd(std::string_view s, size_t i) {
  while (i < s.size() && core::IsTokenChar(s[i])) ++i;
  return i;
}

// The end of the quoted string that starts at s[i] == '"', or npos.
size_t quotedEnd(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    // Unsigned, since a signed byte from 0x80 up would be negative and fail the control test
    // below.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c == '\\') {
      // The backslash takes the next byte with it, so an escaped quote does not end the string.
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
  // A quoted value keeps its quotes and backslashes.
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
    // An empty token fails here, but "" passes, as its end lies two bytes on.
    if (valueEnd == npos || valueEnd == valueStart) return false;
    params.push_back({text.substr(i, nameEnd - i), text.substr(valueStart, valueEnd - valueStart)});
    i = valueEnd;
  }
  return true;
}

}  // namespace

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
  // For example, "text/Plain;Format=flowed" becomes "text/plain; format=flowed; charset=utf-8".
  for (const Parameter& p : params) {
    stored += "; ";
    stored += lowerCased(p.name);
    stored += '=';
    stored += p.value;
  }
  stored += "; charset=utf-8";
  return stored;
}

}  // namespace dovecote::responder
