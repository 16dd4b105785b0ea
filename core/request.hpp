#pragma once
// One request as the handler sees it. Every view points into the connection's
// read buffer (or the reader's scratch space) and stays valid until the reply
// to this request has been sent.
#include <span>
#include <string_view>

#include "core/ascii_case.hpp"

namespace dovecote::core {

struct Field {
  std::string_view name;   // as received; compare without regard to case
  std::string_view value;  // leading spaces and tabs dropped, continuations joined
};

struct Request {
  std::string_view method;    // "GET", "HEAD", any token
  std::string_view target;    // the request target as received
  std::string_view path;      // decoded path: "/a b.txt", "*", or empty
  std::string_view rawQuery;  // after the first "?", still percent-encoded
  std::string_view proto;     // "HTTP/1.1" as received
  int major = 1;
  int minor = 1;
  std::span<const Field> fields;
  std::string_view peer;  // "127.0.0.1:54321", "[::1]:54321"

  // The first value of the field, or empty when it is missing.
  std::string_view Header(std::string_view name) const {
    for (const Field& f : fields)
      if (EqualsIgnoreCase(f.name, name)) return f.value;
    return {};
  }
  // HTTP/1.1 or later.
  bool AtLeast11() const { return major > 1 || (major == 1 && minor >= 1); }
};

}  // namespace dovecote::core
