// One listing line for an arbitrary entry name: the markup around the link
// target and the link text is the only place where <, > and " appear, the
// target holds only its kept bytes and %XX escapes and decodes back to the
// display name (after "./" where a colon would read as a scheme), and the
// text decodes back to the display name through its five entities.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/hex.hpp"
#include "fuzz/fuzz_check.hpp"
#include "responder/listing.hpp"

namespace {

using namespace dovecote::responder;

using dovecote::fuzz::check;

bool kept(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         std::string_view("-._~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

// Lower-case digits are not what the page writes.
int upperHexValue(char c) { return c >= 'a' && c <= 'f' ? -1 : dovecote::core::HexValue(c); }

std::string decodeTarget(std::string_view target) {
  std::string out;
  for (size_t i = 0; i < target.size(); ++i) {
    auto c = static_cast<unsigned char>(target[i]);
    if (c == '%') {
      check(i + 2 < target.size());
      int hi = upperHexValue(target[i + 1]), lo = upperHexValue(target[i + 2]);
      check(hi >= 0 && lo >= 0);
      auto byte = static_cast<unsigned char>(hi * 16 + lo);
      check(!kept(byte));  // a byte that could stand for itself is never escaped
      out.push_back(static_cast<char>(byte));
      i += 2;
    } else {
      check(kept(c) || (c == '*' && target == "*"));
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string decodeText(std::string_view text) {
  static constexpr std::string_view entities[][2] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&#34;", "\""}, {"&#39;", "'"}};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    check(text[i] != '<' && text[i] != '>' && text[i] != '"' && text[i] != '\'');
    if (text[i] != '&') {
      out.push_back(text[i++]);
      continue;
    }
    bool matched = false;
    for (const auto& [entity, plain] : entities) {
      if (text.substr(i).starts_with(entity)) {
        out.append(plain);
        i += entity.size();
        matched = true;
        break;
      }
    }
    check(matched);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 256) return 0;
  const bool directory = (data[0] & 1) != 0;
  std::string_view name(reinterpret_cast<const char*>(data + 1), size - 1);
  // A directory entry's name never holds "/" or NUL.
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return 0;
  std::string display(name);
  if (directory) display.push_back('/');

  std::string line;
  appendEntryLine(line, name, directory);
  constexpr std::string_view open = "<a href=\"", middle = "\">", close = "</a>\n";
  check(line.starts_with(open) && line.ends_with(close));
  std::string_view inner(line);
  inner = inner.substr(open.size(), inner.size() - open.size() - close.size());
  size_t cut = inner.find(middle);
  check(cut != std::string_view::npos);
  std::string_view target = inner.substr(0, cut), text = inner.substr(cut + middle.size());
  for (std::string_view part : {target, text})
    for (char c : part) check(c != '<' && c != '>' && c != '"');

  // In the attribute the target's "&" is "&amp;"; every "&" there starts one.
  std::string unescaped;
  for (size_t i = 0; i < target.size(); ++i) {
    unescaped.push_back(target[i]);
    if (target[i] == '&') {
      check(target.substr(i, 5) == "&amp;");
      i += 4;
    }
  }
  bool schemeLike = display.substr(0, display.find('/')).find(':') != std::string::npos;
  std::string decoded = decodeTarget(unescaped);
  check(decoded == (schemeLike ? "./" + display : display));
  check(decodeText(text) == display);

  Listing listing;
  listing.add(name, directory);
  check(listingPage(listing).size() == 81 + line.size());
  return 0;
}
