#pragma once
// Paths as text: lexical cleaning and the checks a request path and an entry
// name must pass before anything is opened. Nothing here touches the file
// system.
#include <string>
#include <string_view>

namespace dovecote::responder {

// One "/" per run, no "." elements, each ".." taken out with the element
// before it, ".." dropped at the start of a rooted path (kept at the start
// of an unrooted one), no trailing "/" except for "/" itself; "." when
// nothing is left.
std::string cleanPath(std::string_view path);

// True when the decoded request path, cut at every "/" and every backslash,
// has a field that is exactly "..".
bool hasParentSegment(std::string_view path);

// Valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF)
// without a NUL byte.
bool isOpenableName(std::string_view name);

}  // namespace dovecote::responder
