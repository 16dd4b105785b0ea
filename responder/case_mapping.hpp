#pragma once
// Lower-casing names the way the type table compares extensions: beyond
// ASCII, so that ".JPG" and ".jpg", or ".ДОК" and ".док", are one key.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace dovecote::responder {

// Lower-cases text into out: ASCII letters, and the simple Unicode case
// mapping of well-formed UTF-8 (Latin, Greek, Cyrillic, Armenian, Georgian
// and a few more blocks); bytes that are not well-formed UTF-8 stay as they
// are. The result is never longer than text. Returns its length, or npos
// when it does not fit into out.
size_t lowerCaseInto(std::string_view text, std::span<char> out);
std::string lowerCased(std::string_view text);

}  // namespace dovecote::responder
