#pragma once
// Whether a connection stays open after the reply to a request. Decided from
// the request's head and from what came of reading away a body that nobody
// reads; no sockets here.
#include "transport/request_reader.hpp"

namespace dovecote::transport {

// What came of reading away the rest of a request body before the reply, so
// that the next request can be read.
enum class Discard {
  Done,       // nothing of the body is left (also when there was none)
  Oversized,  // more is left than is read away
  Failed,     // the body is malformed, or the peer went away
};

enum class Persistence {
  Keep,            // the next request may follow the reply
  Close,           // closed after the reply; HTTP/1.0 is not told
  CloseAnnounced,  // closed after the reply, with "Connection: close" whatever the version
  // As CloseAnnounced; then the sending side is shut and the rest of the body
  // given a while to arrive, so that the peer reads the reply before closing
  // resets the connection.
  Linger,
};

// The decision for a head that has been read whole. A head that closes the
// connection in any case decides alone; otherwise discard says whether the
// body is out of the way (Discard::Done when there is none).
Persistence DecidePersistence(const RequestHead& head, Discard discard);

inline bool ClosesAfter(Persistence p) { return p != Persistence::Keep; }
inline bool AnnouncesClose(Persistence p) {
  return p == Persistence::CloseAnnounced || p == Persistence::Linger;
}

}  // namespace dovecote::transport
