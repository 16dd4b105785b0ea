// Content type detection on any bytes: always a type, and nothing past the
// first 512 bytes is read.
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "responder/content_types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using dovecote::responder::DetectContentType;
  using dovecote::responder::kSniffLength;
  // The input is copied to a heap block of its own so that its tail can be poisoned: a read at
  // offset 512 or beyond then aborts under AddressSanitizer.
  auto buffer = std::make_unique<char[]>(size + 1);
  std::memcpy(buffer.get(), bytes, size);
  std::string_view data(buffer.get(), size);
  if (size > kSniffLength)
    ASAN_POISON_MEMORY_REGION(buffer.get() + kSniffLength, size - kSniffLength);
  std::string_view type = DetectContentType(data);
  // Lifted before the buffer is freed, so the mark does not outlive the check.
  if (size > kSniffLength)
    ASAN_UNPOISON_MEMORY_REGION(buffer.get() + kSniffLength, size - kSniffLength);
  if (type.empty()) std::abort();
  // substr clamps its count, so for shorter input this only repeats the call.
  if (DetectContentType(data.substr(0, kSniffLength)) != type) std::abort();
  return 0;
}
