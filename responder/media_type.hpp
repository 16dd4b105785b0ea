#pragma once
// Media types as the system's type files write them: checked, and given the
// charset that text is served with.
#include <string>
#include <string_view>

namespace dovecote::responder {

// The type text to store for a type from a system file, or empty when it is
// not a valid media type. A "text/" type without a charset gets
// "; charset=utf-8", its type and subtype lower-cased.
std::string normalizedType(std::string_view type);

}  // namespace dovecote::responder
