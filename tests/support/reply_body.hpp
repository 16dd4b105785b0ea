#pragma once
// A reply's body read back the way the transport sends it, for tests of the
// code that fills replies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <string>

#include "core/reply.hpp"

namespace dovecote::tests {

// The bytes of the pieces the reply holds now: memory as written, file
// ranges read from their descriptors (a range that cannot be read whole is a
// failure of the test).
inline std::string PieceBytes(const core::Reply& reply) {
  std::string out;
  for (const core::BodyPiece& p : reply.Pieces()) {
    if (p.kind == core::BodyPiece::Kind::Memory) {
      out += reply.Memory(p);
      continue;
    }
    std::string chunk(static_cast<size_t>(p.length), '\0');
    const ssize_t n = ::pread(p.fd, chunk.data(), chunk.size(), p.offset);
    EXPECT_EQ(n, p.length) << "reading " << p.length << " bytes at " << p.offset;
    chunk.resize(n < 0 ? 0 : static_cast<size_t>(n));
    out += chunk;
  }
  return out;
}

// The whole body: the pieces, then each stretch that the reply's source
// writes when the transport asks for more. largestStretch, when given, gets
// the most pieces the reply held at once.
inline std::string DrainBody(core::Reply& reply, size_t* largestStretch = nullptr) {
  std::string out;
  size_t largest = 0;
  do {
    largest = std::max(largest, reply.Pieces().size());
    out += PieceBytes(reply);
  } while (reply.Refill());
  if (largestStretch != nullptr) *largestStretch = largest;
  return out;
}

}  // namespace dovecote::tests
