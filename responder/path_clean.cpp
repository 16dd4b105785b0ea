/*
 * Rewrites a path in one pass, growing the result element by element and cutting it back at "..",
 * while two independent predicates judge text without changing it.
 */
#include "responder/path_clean.hpp"

#include "core/utf8.hpp"

namespace dovecote::responder {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  // out[0, floor) is what a ".." may not take away: the root, or the ".."
  // elements that an unrooted path starts with.
  size_t floor = out.size();
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(i, end - i);
    i = end;
    if (element == ".") continue;
    if (element == "..") {
      if (out.size() > floor) {
        size_t slash = out.rfind('/');
        // With "/a" the slash lies below floor, so the cut stops at "/"; "a/b" is cut to "a".
        out.resize(slash == std::string::npos || slash < floor ? floor : slash);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        // Raising floor keeps this ".." from being removed by the next one, so "../.." stays
        // whole.
        floor = out.size();
      }
      continue;
    }
    // A bare root already ends in a slash.
    if (out.size() > (rooted ? 1u : 0u)) out.push_back('/');
    out.append(element);
  }
  if (out.empty()) out.push_back('.');
  return out;
}

bool hasParentSegment(std::string_view path) {
  if (path.find("..") == std::string_view::npos) return false;
  size_t start = 0;
  // Runs one step past the last byte so that the final field is compared too.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (path.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

bool isOpenableName(std::string_view name) {
  for (size_t i = 0; i < name.size();) {
    if (name[i] == '\0') return false;
    char32_t cp;
    size_t n = core::DecodeUtf8(name.substr(i), cp);
    // Besides marking a failed decode, a length of 0 would leave i standing still forever.
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace dovecote::responder
