#include "core/failure.hpp"

#include <cctype>
#include <cstring>

namespace dovecote::core {

std::string SystemMessage(int err) {
  // strerrordesc_np gives the untranslated text without touching the locale;
  // null means the number has no text of its own.
  const char* desc = strerrordesc_np(err);
  if (desc == nullptr) return "errno " + std::to_string(err);
  std::string s(desc);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace dovecote::core
