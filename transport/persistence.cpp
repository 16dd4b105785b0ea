#include "transport/persistence.hpp"

namespace dovecote::transport {

Persistence DecidePersistence(const RequestHead& head, Discard discard) {
  if (head.expectationFailed) return Persistence::CloseAnnounced;
  const bool http11 = head.request.AtLeast11();
  if (head.connectionClose || head.preface || head.ambiguousFraming || (!http11 && !head.keepAlive))
    return Persistence::Close;
  // No interim 100 reply is ever sent: a body that waits for one is left
  // unread and the connection closes after the final reply.
  const bool declaresBody = head.framing == BodyFraming::Chunked ||
                            (head.framing == BodyFraming::Length && head.contentLength > 0);
  if (http11 && head.expectContinue && declaresBody) return Persistence::Close;
  switch (discard) {
    case Discard::Done:
      return Persistence::Keep;
    case Discard::Oversized:
      return Persistence::Linger;
    case Discard::Failed:
      return Persistence::CloseAnnounced;
  }
  return Persistence::CloseAnnounced;
}

}  // namespace dovecote::transport
