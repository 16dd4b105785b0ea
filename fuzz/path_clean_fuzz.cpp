// Lexical cleaning, the parent-segment check and the name check on arbitrary
// bytes, each against a plain reference; and the property that makes them a
// defence: a request path without a ".." field never leaves the prefix.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "responder/path_clean.hpp"

namespace {

using namespace dovecote::responder;

using dovecote::fuzz::check;

std::vector<std::string_view> split(std::string_view s, std::string_view separators) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || separators.find(s[i]) != std::string_view::npos) {
      fields.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return fields;
}

std::string referenceClean(std::string_view p) {
  const bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> kept;
  for (std::string_view e : split(p, "/")) {
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!kept.empty() && kept.back() != "..")
        kept.pop_back();
      else if (!rooted)
        kept.push_back(e);
      continue;
    }
    kept.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

bool referenceParent(std::string_view p) {
  for (std::string_view f : split(p, "/\\"))
    if (f == "..") return true;
  return false;
}

// Decodes code points and judges them, rather than checking byte ranges.
bool referenceName(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b == 0) return false;
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || s.size() - i < n) return false;
    std::uint32_t cp = n == 1 ? b : b & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c >> 6) != 2) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    static constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view p(reinterpret_cast<const char*>(data), size);

  std::string c = cleanPath(p);
  check(c == referenceClean(p));
  check(cleanPath(c) == c);
  check(!c.empty() && (c.front() == '/') == (!p.empty() && p.front() == '/'));
  check(hasParentSegment(p) == referenceParent(p));
  check(isOpenableName(p) == referenceName(p));

  // What the responder opens for a request path that passed the check.
  std::string request = "/" + std::string(p);
  if (!hasParentSegment(request)) {
    std::string rooted = cleanPath("/srv/www" + request);
    check(rooted == "/srv/www" || rooted.starts_with("/srv/www/"));
    std::string relative = cleanPath(".//" + std::string(p));
    check(relative.front() != '/' && relative != ".." && !relative.starts_with("../"));
  }
  return 0;
}
