#include "transport/connection.hpp"

#include <errno.h>
#include <execinfo.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <variant>

#include "core/clock.hpp"
#include "core/output.hpp"
#include "transport/persistence.hpp"
#include "transport/segments.hpp"

namespace dovecote::transport {
namespace {

constexpr size_t kReadSize = 4096;
// Unread bodies: what is read and discarded to keep a connection, and what
// is read after a reply that closes it anyway.
struct DiscardLimit {
  std::int64_t declared;  // a Content-Length body with more left is not read at all
  std::int64_t read;      // a chunked body found longer than this is abandoned
};
constexpr DiscardLimit kBeforeReply{262143, 262144};
constexpr DiscardLimit kAfterReply{262144, 262144};
constexpr DiscardLimit kOptionsStar{4096, 4096};
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// A long file body gives the other connections of its loop a turn this often.
constexpr std::int64_t kYieldEvery = 8 << 20;
// Requests of one connection answered in a row before the loop's other
// connections get a turn.
constexpr int kRequestsPerTurn = 16;
constexpr size_t kPoolLimit = 64;
// File ranges up to this size are read and sent with the header block in one
// call rather than by a sendfile of their own. Past it the two copies cost
// more than the extra call: a 16 KiB page took 0.90x nginx's CPU per request
// by sendfile against 1.11x copied.
constexpr std::int64_t kInlineFileLimit = 8192;
constexpr size_t kTraceLimit = 65536;

enum class Sent { Complete, Short, Failed };

// Where the request body stands: how much of it is still on the wire. The
// discard limits apply to the whole body, also to what came with the head.
struct BodyState {
  BodyFraming framing = BodyFraming::Empty;
  std::int64_t length = 0;     // Length framing: the declared length
  std::int64_t remaining = 0;  // Length framing: bytes not yet consumed
  std::int64_t taken = 0;      // chunked framing: bytes of it consumed so far
  bool done = true;

  bool declared() const { return framing == BodyFraming::Chunked || length > 0; }
};

// Where the connection stands with the request at hand. Each phase is one
// step of serveOne, which returns the phase that follows it.
enum class Phase {
  Read,     // the head is read from what the buffer holds
  Receive,  // more of the head is received
  Refuse,   // the head cannot be served: the refusal goes out
  Decide,   // whether the connection stays after the reply
  Discard,  // a body nobody reads is read away, so that the connection can stay
  Answer,   // the reply is filled, by this layer or by the handler
  Send,     // the reply goes out
  Finish,   // the handler is told, and the next request may begin
  Close,    // the rest of the body is read away or lingered over
  Next,     // done: the connection goes on with the next request
  Closed,   // done: the connection ends
};

// One request on its way through the phases.
struct Turn {
  Phase phase = Phase::Read;
  bool partial = false;  // Receive: some of a head has arrived
  Refusal refusal = Refusal::None;
  size_t next = 0;  // where the next request begins in the buffer
  BodyState body;
  Persistence persistence = Persistence::Keep;
  bool handled = false;  // the handler made the reply, and is told once it is sent
  Framing framing;
  Sent sent = Sent::Complete;
};

// Between requests a connection is only its socket's wait: no coroutine
// frame and no buffer. The coroutine runs while bytes are being read and
// answered and ends when the connection is idle again. Whichever of the two
// is current owns the connection, and the connection closes its socket when
// that owner ends.
class Connection {
 public:
  Connection(Worker& worker, int fd, std::string peer)
      : worker_(worker), socket_(worker.Context(), fd), peer_(std::move(peer)) {}
  ~Connection();

  // Serves what has arrived, then waits for the next request or ends.
  static void start(std::unique_ptr<Connection> c);

 private:
  static asio::awaitable<void> busy(std::unique_ptr<Connection> c);
  static void idle(std::unique_ptr<Connection> c);

  asio::awaitable<bool> serveRequests();
  bool nextAtHand();
  asio::awaitable<bool> serveOne();
  Phase read(Turn& turn);
  asio::awaitable<Phase> receive(Turn& turn);
  Phase decide(Turn& turn);
  asio::awaitable<Phase> discardBody(Turn& turn);
  Phase answer(Turn& turn);
  asio::awaitable<Phase> send(Turn& turn);
  Phase finish(Turn& turn);

  asio::awaitable<bool> waitFor(asio::posix::descriptor_base::wait_type type);
  asio::awaitable<ssize_t> readSome(char* data, size_t size);
  asio::awaitable<void> refuse(Refusal refusal);
  asio::awaitable<void> lingerClose();
  asio::awaitable<Discard> discard(BodyState& body, DiscardLimit limit, bool keepRest);
  asio::awaitable<void> finishClosing(BodyState& body, bool lingering);
  asio::awaitable<Sent> sendSegments();
  asio::awaitable<Sent> sendFile(int fd, std::int64_t offset, std::int64_t length);
  asio::awaitable<bool> sendAll(iovec* iov, int count, bool more = false);

  struct Gathered {
    int count = 0;           // iovecs filled
    bool shortBody = false;  // a file gave fewer bytes than its range
  };
  Gathered gather(size_t& i);
  void consumeBuffered(BodyState& body, size_t& pos);
  void logPanic(std::string_view what);
  int fd() { return socket_.native_handle(); }

  Worker& worker_;
  asio::posix::stream_descriptor socket_;
  std::string peer_;
  std::unique_ptr<Exchange> ex_;
  bool afterPost_ = false;
  bool fresh_ = true;  // no byte has been read yet
};

BodyState bodyOf(const RequestHead& head) {
  BodyState b;
  b.framing = head.framing;
  if (head.framing == BodyFraming::Length) {
    b.length = b.remaining = head.contentLength;
    b.done = head.contentLength == 0;
  } else if (head.framing == BodyFraming::Chunked) {
    b.done = false;
  }
  return b;
}

bool isOptionsStar(const core::Request& request) {
  return request.method == "OPTIONS" && request.target == "*";
}

// OPTIONS * takes its body in also where the client asked for the close,
// though not one that waits for an interim 100, nor one beside a failed
// expectation or a second framing.
bool optionsReadsBody(const RequestHead& head) {
  if (!isOptionsStar(head.request) || head.expectationFailed || head.ambiguousFraming) return false;
  return !(head.request.AtLeast11() && head.expectContinue);
}

void Connection::start(std::unique_ptr<Connection> c) {
  asio::io_context& context = c->worker_.Context();
  try {
    asio::co_spawn(context, busy(std::move(c)), asio::detached);
  } catch (const std::exception&) {
    // No memory for the task (say): it was to own the connection, which has
    // closed as the task was unwound. The loop and its other connections go on.
  }
}

asio::awaitable<void> Connection::busy(std::unique_ptr<Connection> c) {
  try {
    if (co_await c->serveRequests()) idle(std::move(c));
  } catch (const std::exception&) {
    // Out of memory, say: this connection ends now, the others go on. (An
    // exception from the handler is caught, and logged, where it is called.)
    c.reset();
  }
}

void Connection::idle(std::unique_ptr<Connection> c) {
  Connection& self = *c;
  self.socket_.async_wait(asio::posix::descriptor_base::wait_read,
                          [c = std::move(c)](const asio::error_code& ec) mutable {
                            if (!ec) start(std::move(c));
                          });
}

Connection::~Connection() {
  if (ex_) worker_.Release(std::move(ex_));
  asio::error_code ignored;
  socket_.close(ignored);
  worker_.live.fetch_sub(1, std::memory_order_relaxed);
}

// Answers requests while their bytes are at hand; true when the connection
// waits for the next one, false when it ends.
asio::awaitable<bool> Connection::serveRequests() {
  if (!ex_) ex_ = worker_.Acquire();
  if (fresh_) {
    // A new connection has usually sent its request already: read it
    // without a trip through the loop, and wait without a buffer if not.
    fresh_ = false;
    ssize_t n = ::recv(fd(), ex_->buffer.data(), ex_->buffer.size(), 0);
    if (n == 0) co_return false;
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) co_return false;
      worker_.Release(std::move(ex_));
      co_return true;
    }
    ex_->end = static_cast<size_t>(n);
  }
  for (int served = 1; co_await serveOne(); ++served) {
    if (!nextAtHand()) {
      worker_.Release(std::move(ex_));
      co_return true;
    }
    // A client that keeps its requests coming would hold the loop for as
    // long as it likes; the other connections of the loop get their turn.
    if (served % kRequestsPerTurn == 0) co_await asio::post(worker_.Context(), asio::use_awaitable);
  }
  co_return false;
}

// Moves what has arrived of the next request to the front of the buffer;
// false when nothing has.
bool Connection::nextAtHand() {
  Exchange& ex = *ex_;
  if (!ex.carry.empty()) {
    ex.start = 0;
    ex.end = ex.carry.size();
    if (ex.buffer.size() < ex.end) ex.buffer.resize(ex.end);
    std::memcpy(ex.buffer.data(), ex.carry.data(), ex.end);
    ex.carry.clear();
    return true;
  }
  if (ex.start == ex.end) return false;
  std::memmove(ex.buffer.data(), ex.buffer.data() + ex.start, ex.end - ex.start);
  ex.end -= ex.start;
  ex.start = 0;
  return true;
}

asio::awaitable<bool> Connection::serveOne() {
  ex_->reader.Reset();
  ex_->head = RequestHead{};
  Turn turn;
  for (;;) {
    switch (turn.phase) {
      case Phase::Read:
        turn.phase = read(turn);
        break;
      case Phase::Receive:
        turn.phase = co_await receive(turn);
        break;
      case Phase::Refuse:
        co_await refuse(turn.refusal);
        turn.phase = Phase::Closed;
        break;
      case Phase::Decide:
        turn.phase = decide(turn);
        break;
      case Phase::Discard:
        turn.phase = co_await discardBody(turn);
        break;
      case Phase::Answer:
        turn.phase = answer(turn);
        break;
      case Phase::Send:
        turn.phase = co_await send(turn);
        break;
      case Phase::Finish:
        turn.phase = finish(turn);
        break;
      case Phase::Close:
        co_await finishClosing(turn.body, turn.persistence == Persistence::Linger);
        turn.phase = Phase::Closed;
        break;
      case Phase::Next:
        co_return true;
      case Phase::Closed:
        co_return false;
    }
  }
}

// Parses what the buffer holds of the head; once it is whole, takes what the
// buffer holds of the body too.
Phase Connection::read(Turn& turn) {
  Exchange& ex = *ex_;
  RequestHead& head = ex.head;
  std::span<char> data(ex.buffer.data() + ex.start, ex.end - ex.start);
  auto status = ex.reader.Parse(data, afterPost_, head, turn.refusal);
  if (status == RequestReader::Status::Refused) return Phase::Refuse;
  if (status != RequestReader::Status::Ready) {
    const size_t have = ex.end - ex.start;
    if (have >= kMaxHeadBytes) {
      turn.refusal = Refusal::HeaderTooLarge;
      return Phase::Refuse;
    }
    turn.partial = status == RequestReader::Status::NeedMore && have > 0;
    return Phase::Receive;
  }
  head.request.peer = peer_;
  turn.next = ex.start + head.headLength;
  turn.body = bodyOf(head);
  consumeBuffered(turn.body, turn.next);
  return Phase::Decide;
}

// Receives more of the head, the buffer growing up to the largest head
// allowed.
asio::awaitable<Phase> Connection::receive(Turn& turn) {
  Exchange& ex = *ex_;
  if (ex.end == ex.buffer.size()) {
    ex.buffer.resize(std::min(ex.buffer.size() * 2, ex.start + kMaxHeadBytes));
  }
  size_t room = std::min(ex.buffer.size() - ex.end, ex.start + kMaxHeadBytes - ex.end);
  ssize_t n = co_await readSome(ex.buffer.data() + ex.end, room);
  if (n > 0) {
    ex.end += static_cast<size_t>(n);
    co_return Phase::Read;
  }
  // A request cut short gets its refusal; a connection that ends between
  // requests just closes.
  if (n == 0 && turn.partial) {
    turn.refusal = Refusal::BadRequest;
    co_return Phase::Refuse;
  }
  co_return Phase::Closed;
}

Phase Connection::decide(Turn& turn) {
  const RequestHead& head = ex_->head;
  turn.persistence = DecidePersistence(head, Discard::Done);
  // Also a body that came whole with the head is measured against the limit.
  const bool readAway =
      turn.body.declared() && (turn.persistence == Persistence::Keep || optionsReadsBody(head));
  return readAway ? Phase::Discard : Phase::Answer;
}

asio::awaitable<Phase> Connection::discardBody(Turn& turn) {
  const RequestHead& head = ex_->head;
  const DiscardLimit limit = isOptionsStar(head.request) ? kOptionsStar : kBeforeReply;
  Discard outcome = co_await discard(turn.body, limit, /*keepRest=*/true);
  turn.persistence = DecidePersistence(head, outcome);
  // Too long a body of OPTIONS * ends the connection as an oversized one
  // does, also one that was to close anyway.
  if (outcome == Discard::Oversized && isOptionsStar(head.request))
    turn.persistence = Persistence::Linger;
  co_return Phase::Answer;
}

// Fills the reply. A handler that throws has its failure logged, and only
// its own connection ends, without a reply.
Phase Connection::answer(Turn& turn) {
  Exchange& ex = *ex_;
  core::Reply& reply = ex.reply;
  reply.Reset();
  if (ex.head.expectationFailed) {
    reply.WriteHeader(417);
    return Phase::Send;
  }
  if (isOptionsStar(ex.head.request)) {
    reply.WriteHeader(200);
    return Phase::Send;
  }
  try {
    worker_.RequestHandler().Serve(reply, ex.head.request);
  } catch (const std::exception& e) {
    logPanic(e.what());
    return Phase::Closed;
  } catch (...) {
    logPanic("unknown exception");
    return Phase::Closed;
  }
  turn.handled = true;
  return Phase::Send;
}

// Frames the reply and sends it. A long body made while it is sent comes a
// stretch at a time.
asio::awaitable<Phase> Connection::send(Turn& turn) {
  Exchange& ex = *ex_;
  const core::Request& req = ex.head.request;
  ReplyContext ctx;
  ctx.http11 = req.AtLeast11();
  ctx.head = req.method == "HEAD";
  ctx.keepAliveAsked = !ctx.http11 && ex.head.keepAlive;
  ctx.closeAfter = ClosesAfter(turn.persistence);
  ctx.announceClose = AnnouncesClose(turn.persistence);
  ctx.detect = worker_.Detector();
  ex.headBlock.clear();
  const Framing framing = turn.framing = FrameReply(ex.reply, ctx, ex.headBlock);
  bool more = ex.reply.Continues();
  BuildSegments(ex.reply, framing.mode, ex.headBlock, /*last=*/!more, ex.segments, ex.chunkLines);
  Sent sent = co_await sendSegments();
  while (sent == Sent::Complete && framing.mode != BodyMode::None && more) {
    more = ex.reply.Refill();
    const bool last = !more || !ex.reply.Continues();
    BuildSegments(ex.reply, framing.mode, {}, last, ex.segments, ex.chunkLines);
    sent = co_await sendSegments();
    more = more && ex.reply.Continues();
  }
  turn.sent = sent;
  co_return Phase::Finish;
}

Phase Connection::finish(Turn& turn) {
  Exchange& ex = *ex_;
  const core::Request& req = ex.head.request;
  if (turn.handled) worker_.RequestHandler().Done(req);
  const bool wasPost = req.method == "POST";
  ex.reply.Reset();
  if (turn.sent != Sent::Complete) return Phase::Closed;
  if (turn.framing.closeAfter) return Phase::Close;
  ex.start = turn.next;
  afterPost_ = wasPost;
  return Phase::Next;
}

asio::awaitable<bool> Connection::waitFor(asio::posix::descriptor_base::wait_type type) {
  asio::error_code ec;
  co_await socket_.async_wait(type, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

asio::awaitable<ssize_t> Connection::readSome(char* data, size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd(), data, size, 0);
    if (n >= 0) co_return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) co_return -1;
    if (!co_await waitFor(asio::posix::descriptor_base::wait_read)) co_return -1;
  }
}

// Takes what the buffer already holds of the body.
void Connection::consumeBuffered(BodyState& body, size_t& pos) {
  Exchange& ex = *ex_;
  if (body.done) return;
  size_t avail = ex.end - pos;
  if (body.framing == BodyFraming::Length) {
    auto take = static_cast<size_t>(std::min<std::int64_t>(body.remaining, avail));
    pos += take;
    body.remaining -= static_cast<std::int64_t>(take);
    body.done = body.remaining == 0;
  } else {
    ex.chunked.Reset();
    size_t used = 0;
    auto st = ex.chunked.Feed(std::string_view(ex.buffer.data() + pos, avail), used);
    pos += used;
    body.taken += static_cast<std::int64_t>(used);
    body.done = st == ChunkedDecoder::Status::Done;
    if (st == ChunkedDecoder::Status::Bad) body.remaining = -1;
  }
}

// Reads and drops the rest of the body, at most limit bytes of it. Bytes of a
// following request read along with a chunked body are kept in carry.
asio::awaitable<Discard> Connection::discard(BodyState& body, DiscardLimit limit, bool keepRest) {
  Exchange& ex = *ex_;
  if (body.framing == BodyFraming::Length) {
    if (body.length > limit.declared) co_return Discard::Oversized;
  } else if (body.remaining < 0) {
    co_return Discard::Failed;
  }
  char scratch[kReadSize];
  // A chunked body is measured by the bytes it takes on the wire, so that
  // endless chunk extensions or trailers count against the limit too.
  while (!body.done) {
    size_t want = sizeof scratch;
    if (body.framing == BodyFraming::Length)
      want = static_cast<size_t>(std::min<std::int64_t>(body.remaining, sizeof scratch));
    ssize_t n = co_await readSome(scratch, want);
    if (n <= 0) co_return Discard::Failed;
    if (body.framing == BodyFraming::Length) {
      body.remaining -= n;
      body.done = body.remaining == 0;
      continue;
    }
    size_t used = 0;
    auto st = ex.chunked.Feed(std::string_view(scratch, static_cast<size_t>(n)), used);
    if (st == ChunkedDecoder::Status::Bad) co_return Discard::Failed;
    body.taken += static_cast<std::int64_t>(used);
    if (st == ChunkedDecoder::Status::Done) {
      body.done = true;
      if (keepRest) ex.carry.assign(scratch + used, static_cast<size_t>(n) - used);
    } else if (body.taken > limit.read) {
      co_return Discard::Oversized;
    }
  }
  if (body.taken > limit.read) co_return Discard::Oversized;
  co_return Discard::Done;
}

asio::awaitable<void> Connection::finishClosing(BodyState& body, bool lingering) {
  if (!lingering && body.framing != BodyFraming::Empty) {
    const bool clientClosing = ex_->head.connectionClose;
    if (body.framing == BodyFraming::Length && clientClosing) co_return;
    Discard d = co_await discard(body, kAfterReply, /*keepRest=*/false);
    lingering = d == Discard::Oversized;
  }
  if (lingering) co_await lingerClose();
}

asio::awaitable<void> Connection::lingerClose() {
  ::shutdown(fd(), SHUT_WR);
  asio::steady_timer timer(worker_.Context(), kLingerTime);
  asio::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> Connection::refuse(Refusal refusal) {
  std::string_view bytes = RefusalBytes(refusal);
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  bool ok = co_await sendAll(&iov, 1);
  if (ok && refusal == Refusal::HeaderTooLarge) co_await lingerClose();
}

void Connection::logPanic(std::string_view what) {
  std::string line(core::LogPrefix());
  line.append("http: panic serving ").append(peer_).append(": ").append(what).push_back('\n');
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string trace;
  for (int i = 0; names != nullptr && i < n; ++i) trace.append(names[i]).push_back('\n');
  std::free(names);
  if (trace.size() > kTraceLimit) trace.resize(kTraceLimit);
  line += trace;
  core::WriteStderr(line);
}

asio::awaitable<Sent> Connection::sendSegments() {
  Exchange& ex = *ex_;
  size_t i = 0;
  while (i < ex.segments.size()) {
    const auto* file = std::get_if<FileSegment>(&ex.segments[i]);
    if (file != nullptr && file->length > kInlineFileLimit) {
      Sent r = co_await sendFile(file->fd, file->offset, file->length);
      if (r != Sent::Complete) co_return r;
      ++i;
      continue;
    }
    Gathered g = gather(i);
    // A large file range follows: hold this back to share its first packet.
    const bool more = !g.shortBody && i < ex.segments.size() &&
                      std::holds_alternative<FileSegment>(ex.segments[i]);
    if (!co_await sendAll(ex.iov.data(), g.count, more)) co_return Sent::Failed;
    if (g.shortBody) co_return Sent::Short;
  }
  co_return Sent::Complete;
}

// Memory pieces, and small file ranges read into memory, from segment i on go
// out together in one call and so in as few packets as they fit in.
Connection::Gathered Connection::gather(size_t& i) {
  Exchange& ex = *ex_;
  constexpr int kMaxIov = static_cast<int>(std::tuple_size_v<decltype(Exchange::iov)>);
  Gathered g;
  size_t inlined = 0;
  while (i < ex.segments.size() && g.count < kMaxIov && !g.shortBody) {
    if (const auto* m = std::get_if<MemorySegment>(&ex.segments[i])) {
      ex.iov[g.count++] = iovec{const_cast<char*>(m->data), m->length};
    } else {
      const FileSegment& f = std::get<FileSegment>(ex.segments[i]);
      const auto length = static_cast<size_t>(f.length);
      if (f.length > kInlineFileLimit || inlined + length > ex.inlined.size()) break;
      ssize_t r = ::pread(f.fd, ex.inlined.data() + inlined, length, f.offset);
      size_t got = r > 0 ? static_cast<size_t>(r) : 0;
      if (got > 0) ex.iov[g.count++] = iovec{ex.inlined.data() + inlined, got};
      inlined += got;
      g.shortBody = got < length;
    }
    ++i;
  }
  return g;
}

asio::awaitable<bool> Connection::sendAll(iovec* iov, int count, bool more) {
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = ::sendmsg(fd(), &msg, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) co_return false;
      if (!co_await waitFor(asio::posix::descriptor_base::wait_write)) co_return false;
      continue;
    }
    auto left = static_cast<size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  co_return true;
}

asio::awaitable<Sent> Connection::sendFile(int file, std::int64_t offset, std::int64_t length) {
  off_t off = offset;
  std::int64_t sinceYield = 0;
  while (length > 0) {
    ssize_t n =
        ::sendfile(fd(), file, &off, static_cast<size_t>(std::min<std::int64_t>(length, 1 << 30)));
    if (n > 0) {
      length -= n;
      sinceYield += n;
      if (sinceYield >= kYieldEvery) {
        sinceYield = 0;
        co_await asio::post(worker_.Context(), asio::use_awaitable);
      }
      continue;
    }
    if (n == 0) co_return Sent::Short;  // the file is shorter than it was
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (!co_await waitFor(asio::posix::descriptor_base::wait_write)) co_return Sent::Failed;
      continue;
    }
    if (errno == EINVAL || errno == ENOSYS) {
      // Not a file sendfile can read from: copy through user space.
      char buf[16384];
      ssize_t r =
          ::pread(file, buf, static_cast<size_t>(std::min<std::int64_t>(length, sizeof buf)), off);
      if (r <= 0) co_return r == 0 ? Sent::Short : Sent::Failed;
      iovec iov{buf, static_cast<size_t>(r)};
      if (!co_await sendAll(&iov, 1)) co_return Sent::Failed;
      off += r;
      length -= r;
      continue;
    }
    co_return errno == EIO || errno == EOVERFLOW ? Sent::Short : Sent::Failed;
  }
  co_return Sent::Complete;
}

}  // namespace

Worker::Worker(Handler& handler, DetectFn detect)
    : context_(1), handler_(handler), detect_(detect) {
  // The loop's reactor (epoll, eventfd, timerfd) is made on first use; make
  // it now, while descriptors are certain to be available, rather than when
  // the first connection arrives, perhaps with none left.
  asio::steady_timer warmUp(context_);
  asio::posix::stream_descriptor warmDescriptors(context_);
  (void)warmUp;
  (void)warmDescriptors;
}

std::unique_ptr<Exchange> Worker::Acquire() {
  if (pool_.empty()) {
    auto ex = std::make_unique<Exchange>();
    ex->buffer.resize(kReadSize);
    return ex;
  }
  auto ex = std::move(pool_.back());
  pool_.pop_back();
  return ex;
}

void Worker::Release(std::unique_ptr<Exchange> ex) {
  if (pool_.size() >= kPoolLimit) return;
  // What one large request needed is not kept for the next.
  if (ex->buffer.size() > kReadSize) {
    ex->buffer.resize(kReadSize);
    ex->buffer.shrink_to_fit();
  }
  if (ex->reply.Capacity() > 65536) ex->reply = core::Reply();
  ex->start = ex->end = 0;
  ex->carry.clear();
  pool_.push_back(std::move(ex));
}

void ServeConnection(Worker& worker, int fd, std::string peer) {
  std::unique_ptr<Connection> c;
  try {
    c = std::make_unique<Connection>(worker, fd, std::move(peer));
  } catch (const std::exception&) {
    // Registering the socket with the loop failed (no memory, say): the
    // connection is dropped, not leaked.
    ::close(fd);
    worker.live.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  Connection::start(std::move(c));
}

}  // namespace dovecote::transport
