/*
 * Checks how BuildSegments turns a reply's pieces into an ordered list of memory and file segments
 * for each body mode. render flattens that list to one string, so a single comparison covers
 * order, kind and boundaries. The segment vector and the line string are reused between calls,
 * whose results must not mix.
 */
#include "transport/segments.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace dovecote::transport {
namespace {

// The segments as text: memory as its bytes, a file range as "<file fd@offset+length>".
std::string render(const std::vector<Segment>& segments) {
  std::string out;
  for (const Segment& s : segments) {
    if (const auto* m = std::get_if<MemorySegment>(&s)) {
      out.append(m->data, m->length);
    } else {
      const auto& f = std::get<FileSegment>(s);
      out += "<file " + std::to_string(f.fd) + "@" + std::to_string(f.offset) + "+" +
             std::to_string(f.length) + ">";
    }
    // The bar closes each segment, so two pieces merged into one would fail the comparison.
    out += "|";
  }
  return out;
}

TEST(Segments, FrameThePiecesAsTheModeSays) {
  struct Case {
    std::string name;
    BodyMode mode;
    std::string_view headBlock;
    bool last;
    std::string want;
  };
  // Chunk sizes are hexadecimal: the 300-byte file range gives 12c, as 1*256 + 2*16 + 12 = 300.
  const Case cases[] = {
      {"plain", BodyMode::Plain, "HEAD\r\n", true, "HEAD\r\n|hello|<file 7@3+300>| world|"},
      {"plain without the head", BodyMode::Plain, "", true, "hello|<file 7@3+300>| world|"},
      {"no body", BodyMode::None, "HEAD\r\n", true, "HEAD\r\n|"},
      {"chunked, ending", BodyMode::Chunked, "HEAD\r\n", true,
       "HEAD\r\n|5\r\n|hello|\r\n|12c\r\n|<file 7@3+300>|\r\n|6\r\n| world|\r\n|0\r\n\r\n|"},
      {"chunked, more to come", BodyMode::Chunked, "", false,
       "5\r\n|hello|\r\n|12c\r\n|<file 7@3+300>|\r\n|6\r\n| world|\r\n|"},
  };
  core::Reply reply;
  reply.Write("hello");
  reply.WriteFile(7, 3, 300);
  reply.Write(" world");
  std::vector<Segment> segments;
  std::string lines;
  for (const Case& c : cases) {
    BuildSegments(reply, c.mode, c.headBlock, c.last, segments, lines);
    EXPECT_EQ(render(segments), c.want) << c.name;
  }
}

TEST(Segments, AnEmptyChunkedStretchIsTheLastChunkAlone) {
  core::Reply reply;
  // These leftovers would show in the result if BuildSegments appended to its outputs.
  std::vector<Segment> segments{MemorySegment{"stale", 5}};
  std::string lines = "stale";
  BuildSegments(reply, BodyMode::Chunked, "", true, segments, lines);
  EXPECT_EQ(render(segments), "0\r\n\r\n|");
  BuildSegments(reply, BodyMode::Plain, "", true, segments, lines);
  EXPECT_EQ(render(segments), "");
}

// The size lines stay where the segments point while many are written.
TEST(Segments, ManyChunksKeepTheirSizeLines) {
  core::Reply reply;
  for (int i = 0; i < 500; ++i) reply.WriteFile(3, i, 100000 + i);
  std::vector<Segment> segments;
  std::string lines;
  BuildSegments(reply, BodyMode::Chunked, "", true, segments, lines);
  // Each piece makes a size line, a file range and a line end; the last chunk adds one segment,
  // 1501 in all.
  ASSERT_EQ(segments.size(), 500u * 3 + 1);
  for (int i = 0; i < 500; ++i) {
    // Read only after all chunks are built, when a moved buffer would leave the early pointers
    // dangling. For i = 0 the line is 186a0.
    const auto& size = std::get<MemorySegment>(segments[static_cast<size_t>(i) * 3]);
    char hex[20];
    int n = std::snprintf(hex, sizeof hex, "%x\r\n", 100000 + i);
    EXPECT_EQ(std::string(size.data, size.length), std::string(hex, static_cast<size_t>(n))) << i;
  }
}

}  // namespace
}  // namespace dovecote::transport
