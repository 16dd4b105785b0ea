#pragma once
// Content types: by the file name's extension from the type table, else by
// sniffing the file's first bytes.
#include <cstddef>
#include <string_view>

namespace dovecote::responder {

// From the name's last "." to its end, dot included; empty without a dot.
std::string_view extensionOf(std::string_view name);
// The type for the extension, or empty. The first call builds the table from
// the built-in rows and the system's type files.
std::string_view typeByExtension(std::string_view extension);
// Detection looks at no more than this many of a file's first bytes.
inline constexpr std::size_t kSniffLength = 512;
// The type of data that starts with these bytes (only the first kSniffLength
// count); never empty.
std::string_view DetectContentType(std::string_view data);

}  // namespace dovecote::responder
