/*
 * Checks how a reply body is put together when some bytes are lent by a shared owner. Such bytes
 * are written along with a shared_ptr, and the reply keeps a share in it until it is reset.
 */
#include "core/reply.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace dovecote::core {
namespace {

std::string body(const Reply& reply) {
  std::string out;
  for (const BodyPiece& p : reply.Pieces()) out.append(reply.Memory(p));
  return out;
}

TEST(Reply, HeldBytesAreAPieceOfTheirOwnAndNeverCopied) {
  auto owner = std::make_shared<const std::string>("shared page");
  Reply reply;
  reply.Write("before ");
  reply.Write(*owner, owner);
  reply.Write(" after");
  // Joins the piece of the write before it, so four writes make three pieces.
  reply.Write(" and more");
  EXPECT_EQ(reply.Status(), 200);
  ASSERT_EQ(reply.Pieces().size(), 3u);
  EXPECT_EQ(reply.Memory(reply.Pieces()[1]).data(), owner->data());
  EXPECT_EQ(body(reply), "before shared page after and more");
  EXPECT_EQ(reply.BodyLength(), 33);
}

TEST(Reply, ShareOfHeldBytesEndsWithTheReply) {
  auto owner = std::make_shared<const std::string>("page");
  Reply reply;
  reply.Write(*owner, owner);
  reply.Write(*owner, owner);
  // One share is the test's own, and each of the two writes adds one.
  EXPECT_EQ(owner.use_count(), 3);
  EXPECT_EQ(body(reply), "pagepage");
  reply.Reset();
  EXPECT_EQ(owner.use_count(), 1);
  EXPECT_TRUE(reply.Pieces().empty());
  EXPECT_EQ(reply.BodyLength(), 0);
}

TEST(Reply, EmptyHeldBytesStillMakeTheStatus) {
  auto owner = std::make_shared<const std::string>();
  Reply reply;
  reply.Write(*owner, owner);
  EXPECT_EQ(reply.Status(), 200);
  EXPECT_TRUE(reply.Pieces().empty());
  // No piece was made, so no share was kept either.
  EXPECT_EQ(owner.use_count(), 1);
}

}  // namespace
}  // namespace dovecote::core
