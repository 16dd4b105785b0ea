#pragma once
// The white space that request field values are trimmed of.
#include <string_view>

namespace dovecote::responder {

// The text without space, tab, CR and LF at either end.
inline std::string_view trimHttpSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace dovecote::responder
