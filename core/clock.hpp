#pragma once
// Timestamps that change once a second, formatted once a second per thread
// rather than once a request.
#include <time.h>

#include <cstddef>
#include <string_view>

namespace dovecote::core {

// The current UTC time as an IMF-fixdate ("Tue, 05 Mar 2024 14:02:09 GMT").
std::string_view CurrentHttpDate();
// The local time as the diagnostic prefix "2024/03/05 14:02:09 " (with the space).
std::string_view LogPrefix();

// The local time in a strftime layout of the caller's (the C locale's names),
// formatted again only when the second has changed. Not shared between
// threads: each keeps its own.
class LocalTimeText {
 public:
  explicit LocalTimeText(const char* layout) : layout_(layout) {}
  std::string_view Now();

 private:
  const char* layout_;
  time_t second_ = -1;
  char text_[64];
  size_t length_ = 0;
};

}  // namespace dovecote::core
