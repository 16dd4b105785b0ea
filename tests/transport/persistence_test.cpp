/*
 * Checks the choice of what happens to a connection after a reply. The request head is looked at
 * first, then what came of discarding its body, and the result is one of four ways to go on. A
 * second table maps these four to the two answers the reply framing needs: whether the connection
 * closes, and whether the reply says so.
 */
#include "transport/persistence.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dovecote::transport {
namespace {

RequestHead http11() { return RequestHead{}; }
RequestHead http10() {
  RequestHead h;
  h.request.minor = 0;
  return h;
}
// The head comes in by value, so a change lands on a copy and calls can be nested to combine
// several changes.
template <typename Change>
RequestHead with(RequestHead h, Change change) {
  change(h);
  return h;
}
// Framing and length are set together because the length matters to the decision: with
// 100-continue on HTTP/1.1, a length of 5 closes and a length of 0 keeps.
RequestHead lengthBody(RequestHead h, std::int64_t length) {
  h.framing = BodyFraming::Length;
  h.contentLength = length;
  return h;
}

TEST(Persistence, FollowsTheHeadThenWhatCameOfTheBody) {
  struct Case {
    std::string name;
    RequestHead head;
    Discard discard;
    Persistence want;
  };
  const RequestHead expect11 =
      with(lengthBody(http11(), 5), [](auto& h) { h.expectContinue = true; });
  // A failed expectation is announced even though the same head asks to close, which alone would
  // give a plain Close. On HTTP/1.0 the 100-continue has no effect, so keep-alive wins. The last
  // row shows the order: a closing head gives Close although Oversized by itself would give
  // Linger.
  const Case cases[] = {
      {"HTTP/1.1 stays", http11(), Discard::Done, Persistence::Keep},
      {"HTTP/1.1 asking to close", with(http11(), [](auto& h) { h.connectionClose = true; }),
       Discard::Done, Persistence::Close},
      {"HTTP/1.0 closes", http10(), Discard::Done, Persistence::Close},
      {"HTTP/1.0 with keep-alive stays", with(http10(), [](auto& h) { h.keepAlive = true; }),
       Discard::Done, Persistence::Keep},
      {"the HTTP/2 preface", with(http11(), [](auto& h) { h.preface = true; }), Discard::Done,
       Persistence::Close},
      {"ambiguous framing", with(http11(), [](auto& h) { h.ambiguousFraming = true; }),
       Discard::Done, Persistence::Close},
      {"a failed expectation says so",
       with(http11(), [](auto& h) { h.expectationFailed = h.connectionClose = true; }),
       Discard::Done, Persistence::CloseAnnounced},
      {"100-continue with a body", expect11, Discard::Done, Persistence::Close},
      {"100-continue with a chunked body",
       with(http11(), [](auto& h) { h.expectContinue = true, h.framing = BodyFraming::Chunked; }),
       Discard::Done, Persistence::Close},
      {"100-continue with an empty body",
       with(lengthBody(http11(), 0), [](auto& h) { h.expectContinue = true; }), Discard::Done,
       Persistence::Keep},
      {"100-continue on HTTP/1.0 keep-alive",
       with(lengthBody(http10(), 5), [](auto& h) { h.expectContinue = h.keepAlive = true; }),
       Discard::Done, Persistence::Keep},
      {"a body too long to read away", lengthBody(http11(), 5), Discard::Oversized,
       Persistence::Linger},
      {"a body that failed", lengthBody(http11(), 5), Discard::Failed, Persistence::CloseAnnounced},
      {"a closing head decides alone", with(http11(), [](auto& h) { h.connectionClose = true; }),
       Discard::Oversized, Persistence::Close},
  };
  for (const Case& c : cases) EXPECT_EQ(DecidePersistence(c.head, c.discard), c.want) << c.name;
}

TEST(Persistence, WhatTheFramingIsTold) {
  struct Case {
    Persistence persistence;
    bool closes;
    bool announces;
  };
  // Close is the one value that ends the connection without a word in the reply; Linger is
  // announced just as CloseAnnounced is.
  constexpr Case cases[] = {
      {Persistence::Keep, false, false},
      {Persistence::Close, true, false},
      {Persistence::CloseAnnounced, true, true},
      {Persistence::Linger, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClosesAfter(c.persistence), c.closes) << static_cast<int>(c.persistence);
    EXPECT_EQ(AnnouncesClose(c.persistence), c.announces) << static_cast<int>(c.persistence);
  }
}

}  // namespace
}  // namespace dovecote::transport
