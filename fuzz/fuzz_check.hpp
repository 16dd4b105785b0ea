#pragma once
// What the fuzz harnesses share: a property that fails ends the run (the
// fuzzer then reports the input), and the input read as text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace dovecote::fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

// Runs each of the checks on the whole input as text.
template <typename... Checks>
int checkText(const std::uint8_t* data, std::size_t size, Checks... checks) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (checks(text), ...);
  return 0;
}

}  // namespace dovecote::fuzz
