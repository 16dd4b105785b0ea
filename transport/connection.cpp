#include "transport/connection.hpp"

#include <errno.h>
#include <execinfo.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>

#include "core/clock.hpp"
#include "core/output.hpp"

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
constexpr size_t kPoolLimit = 64;
// File ranges up to this size are read and sent with the header block in one
// call rather than by a sendfile of their own. Past it the two copies cost
// more than the extra call: a 16 KiB page took 0.90x nginx's CPU per request
// by sendfile against 1.11x copied.
constexpr std::int64_t kInlineFileLimit = 8192;
constexpr size_t kTraceLimit = 65536;

enum class Sent { Complete, Short, Failed };
enum class Discard { Done, Oversized, Failed };

// Where the request body stands: how much of it is still on the wire.
struct BodyState {
  BodyFraming framing = BodyFraming::Empty;
  std::int64_t remaining = 0;  // Length framing: bytes not yet consumed
  bool done = true;
};

class Connection {
 public:
  Connection(Worker& worker, int fd, std::string peer)
      : worker_(worker), socket_(worker.Context(), fd), peer_(std::move(peer)) {}

  ~Connection();
  // Waits for the next request; the connection deletes itself when it ends.
  void Idle();
  // Serves what has arrived, then waits again or ends the connection.
  static asio::awaitable<void> Busy(Connection* c);

 private:
  asio::awaitable<bool> serveRequests();
  asio::awaitable<bool> serveOne();
  asio::awaitable<bool> waitFor(asio::posix::descriptor_base::wait_type type);
  asio::awaitable<ssize_t> readSome(char* data, size_t size);
  asio::awaitable<void> refuse(Refusal refusal);
  asio::awaitable<void> lingerClose();
  asio::awaitable<Discard> discard(BodyState& body, DiscardLimit limit, bool keepRest);
  asio::awaitable<void> finishClosing(BodyState& body, bool lingering);
  asio::awaitable<Sent> sendReply(const Framing& framing);
  asio::awaitable<Sent> sendSegments();
  asio::awaitable<Sent> sendFile(int fd, std::int64_t offset, std::int64_t length);
  asio::awaitable<bool> sendAll(iovec* iov, int count, bool more = false);

  void consumeBuffered(BodyState& body, size_t& pos);
  void buildSegments(const Framing& framing, bool withHead);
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
    b.remaining = head.contentLength;
    b.done = head.contentLength == 0;
  } else if (head.framing == BodyFraming::Chunked) {
    b.done = false;
  }
  return b;
}

// Between requests a connection is only its socket's wait: no coroutine
// frame and no buffer. The coroutine runs while bytes are being read and
// answered and ends when the connection is idle again.
void Connection::Idle() {
  socket_.async_wait(asio::posix::descriptor_base::wait_read, [this](const asio::error_code& ec) {
    if (ec) {
      delete this;
      return;
    }
    asio::co_spawn(worker_.Context(), Busy(this), asio::detached);
  });
}

asio::awaitable<void> Connection::Busy(Connection* c) {
  bool keep = false;
  try {
    keep = co_await c->serveRequests();
  } catch (const std::exception&) {
    keep = false;  // out of memory, say: this connection ends, the others go on
  }
  try {
    if (keep) {
      c->Idle();
      co_return;
    }
  } catch (const std::exception&) {
  }
  delete c;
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
  for (;;) {
    if (!co_await serveOne()) co_return false;
    Exchange& ex = *ex_;
    if (!ex.carry.empty()) {
      ex.start = 0;
      ex.end = ex.carry.size();
      if (ex.buffer.size() < ex.end) ex.buffer.resize(ex.end);
      std::memcpy(ex.buffer.data(), ex.carry.data(), ex.end);
      ex.carry.clear();
    } else if (ex.start == ex.end) {
      worker_.Release(std::move(ex_));
      co_return true;
    } else {
      std::memmove(ex.buffer.data(), ex.buffer.data() + ex.start, ex.end - ex.start);
      ex.end -= ex.start;
      ex.start = 0;
    }
  }
}

Connection::~Connection() {
  if (ex_) worker_.Release(std::move(ex_));
  asio::error_code ignored;
  socket_.close(ignored);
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

asio::awaitable<bool> Connection::serveOne() {
  Exchange& ex = *ex_;
  RequestHead& head = ex.head;
  ex.reader.Reset();
  head = RequestHead{};
  Refusal refusal = Refusal::None;
  for (;;) {
    std::span<char> data(ex.buffer.data() + ex.start, ex.end - ex.start);
    auto status = ex.reader.Parse(data, afterPost_, head, refusal);
    if (status == RequestReader::Status::Ready) break;
    if (status == RequestReader::Status::Refused) {
      co_await refuse(refusal);
      co_return false;
    }
    const size_t have = ex.end - ex.start;
    if (have >= kMaxHeadBytes) {
      co_await refuse(Refusal::HeaderTooLarge);
      co_return false;
    }
    if (ex.end == ex.buffer.size()) {
      ex.buffer.resize(std::min(ex.buffer.size() * 2, ex.start + kMaxHeadBytes));
    }
    size_t room = std::min(ex.buffer.size() - ex.end, ex.start + kMaxHeadBytes - ex.end);
    ssize_t n = co_await readSome(ex.buffer.data() + ex.end, room);
    if (n <= 0) {
      // A request cut short gets its refusal; a connection that ends between
      // requests just closes.
      if (n == 0 && status == RequestReader::Status::NeedMore && have > 0)
        co_await refuse(Refusal::BadRequest);
      co_return false;
    }
    ex.end += static_cast<size_t>(n);
  }

  core::Request& req = head.request;
  req.peer = peer_;
  const bool http11 = req.AtLeast11();
  size_t pos = ex.start + head.headLength;
  BodyState body = bodyOf(head);
  consumeBuffered(body, pos);

  bool close = head.connectionClose || head.preface || head.ambiguousFraming ||
               (!http11 && !head.keepAlive);
  bool announce = false, lingering = false, handled = false;
  const bool optionsStar = req.method == "OPTIONS" && req.target == "*";
  core::Reply& reply = ex.reply;
  reply.Reset();

  if (head.expectationFailed) {
    reply.WriteHeader(417);
    close = announce = true;
  } else {
    // No interim 100 reply is ever sent: a body that waits for one is left
    // unread and the connection closes after the final reply.
    const bool declaresBody = head.framing == BodyFraming::Chunked ||
                              (head.framing == BodyFraming::Length && head.contentLength > 0);
    if (http11 && head.expectContinue && declaresBody) close = true;
    if (!close && !body.done) {
      Discard d = co_await discard(body, optionsStar ? kOptionsStar : kBeforeReply,
                                   /*keepRest=*/true);
      if (d != Discard::Done) close = announce = true;
      lingering = d == Discard::Oversized;
    }
    if (optionsStar) {
      reply.WriteHeader(200);
    } else {
      try {
        worker_.RequestHandler().Serve(reply, req);
      } catch (const std::exception& e) {
        logPanic(e.what());
        co_return false;
      } catch (...) {
        logPanic("unknown exception");
        co_return false;
      }
      handled = true;
    }
  }

  ReplyContext ctx;
  ctx.http11 = http11;
  ctx.head = req.method == "HEAD";
  ctx.keepAliveAsked = !http11 && head.keepAlive;
  ctx.closeAfter = close;
  ctx.announceClose = announce;
  ctx.detect = worker_.Detector();
  ex.headBlock.clear();
  Framing framing = FrameReply(reply, ctx, ex.headBlock);
  Sent sent = co_await sendReply(framing);
  if (handled) worker_.RequestHandler().Done(req);
  const bool wasPost = req.method == "POST";
  reply.Reset();
  if (sent != Sent::Complete) co_return false;
  if (framing.closeAfter) {
    co_await finishClosing(body, lingering);
    co_return false;
  }
  ex.start = pos;
  afterPost_ = wasPost;
  co_return true;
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
    body.done = st == ChunkedDecoder::Status::Done;
    if (st == ChunkedDecoder::Status::Bad) body.remaining = -1;
  }
}

// Reads and drops the rest of the body, at most limit bytes of it. Bytes of a
// following request read along with a chunked body are kept in carry.
asio::awaitable<Discard> Connection::discard(BodyState& body, DiscardLimit limit, bool keepRest) {
  Exchange& ex = *ex_;
  if (body.framing == BodyFraming::Length) {
    if (body.remaining > limit.declared) co_return Discard::Oversized;
  } else if (body.remaining < 0) {
    co_return Discard::Failed;
  }
  char scratch[kReadSize];
  // A chunked body is measured by the bytes it takes on the wire, so that
  // endless chunk extensions or trailers count against the limit too.
  std::int64_t taken = 0;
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
    taken += static_cast<std::int64_t>(used);
    if (st == ChunkedDecoder::Status::Done) {
      body.done = true;
      if (keepRest) ex.carry.assign(scratch + used, static_cast<size_t>(n) - used);
    } else if (taken > limit.read) {
      co_return Discard::Oversized;
    }
  }
  if (taken > limit.read) co_return Discard::Oversized;
  co_return Discard::Done;
}

asio::awaitable<void> Connection::finishClosing(BodyState& body, bool lingering) {
  if (!lingering && !body.done) {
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

void Connection::buildSegments(const Framing& framing, bool withHead) {
  Exchange& ex = *ex_;
  const core::Reply& reply = ex.reply;
  ex.segments.clear();
  ex.chunkLines.clear();
  if (withHead)
    ex.segments.push_back(
        Segment{ex.headBlock.data(), static_cast<std::int64_t>(ex.headBlock.size()), -1, 0});
  if (framing.mode == BodyMode::None) return;
  const bool chunked = framing.mode == BodyMode::Chunked;
  // Chunk lines are appended first and pointed at once the string is final.
  std::vector<std::pair<size_t, size_t>> lineAt;
  for (const core::BodyPiece& p : reply.Pieces()) {
    if (chunked) {
      size_t at = ex.chunkLines.size();
      char hex[20];
      auto r = std::to_chars(hex, hex + sizeof hex, static_cast<unsigned long long>(p.length), 16);
      ex.chunkLines.append(hex, r.ptr).append("\r\n");
      ex.segments.push_back(Segment{nullptr, static_cast<std::int64_t>(ex.chunkLines.size() - at), -2,
                                    static_cast<std::int64_t>(at)});
    }
    if (p.kind == core::BodyPiece::Kind::Memory) {
      std::string_view m = reply.Memory(p);
      ex.segments.push_back(Segment{m.data(), static_cast<std::int64_t>(m.size()), -1, 0});
    } else {
      ex.segments.push_back(Segment{nullptr, p.length, p.fd, p.offset});
    }
    if (chunked) ex.segments.push_back(Segment{"\r\n", 2, -1, 0});
  }
  if (chunked && !reply.Continues()) ex.segments.push_back(Segment{"0\r\n\r\n", 5, -1, 0});
  for (Segment& s : ex.segments) {
    if (s.fd == -2) {
      s.data = ex.chunkLines.data() + s.offset;
      s.fd = -1;
    }
  }
}

asio::awaitable<Sent> Connection::sendReply(const Framing& framing) {
  buildSegments(framing, /*withHead=*/true);
  Sent sent = co_await sendSegments();
  // A long body made while it is sent comes a stretch at a time.
  bool more = ex_->reply.Continues();
  while (sent == Sent::Complete && framing.mode != BodyMode::None && more) {
    more = ex_->reply.Refill();
    if (!more && framing.mode == BodyMode::Chunked) {
      ex_->segments.assign(1, Segment{"0\r\n\r\n", 5, -1, 0});
    } else {
      buildSegments(framing, /*withHead=*/false);
    }
    sent = co_await sendSegments();
    more = more && ex_->reply.Continues();
  }
  co_return sent;
}

asio::awaitable<Sent> Connection::sendSegments() {
  Exchange& ex = *ex_;
  constexpr int kMaxIov = static_cast<int>(std::tuple_size_v<decltype(Exchange::iov)>);
  iovec* iov = ex.iov.data();
  size_t i = 0;
  while (i < ex.segments.size()) {
    const Segment& s = ex.segments[i];
    if (s.data == nullptr && s.length > kInlineFileLimit) {
      Sent r = co_await sendFile(s.fd, s.offset, s.length);
      if (r != Sent::Complete) co_return r;
      ++i;
      continue;
    }
    // Memory pieces, and small file ranges read into memory, go out together
    // in one call and so in as few packets as they fit in.
    int count = 0;
    size_t inlined = 0;
    bool shortBody = false;
    while (i < ex.segments.size() && count < kMaxIov && !shortBody) {
      const Segment& m = ex.segments[i];
      if (m.data == nullptr) {
        if (m.length > kInlineFileLimit ||
            inlined + static_cast<size_t>(m.length) > ex.inlined.size())
          break;
        ssize_t r = ::pread(m.fd, ex.inlined.data() + inlined, static_cast<size_t>(m.length), m.offset);
        size_t got = r > 0 ? static_cast<size_t>(r) : 0;
        if (got > 0) iov[count++] = iovec{ex.inlined.data() + inlined, got};
        inlined += got;
        shortBody = got < static_cast<size_t>(m.length);
      } else {
        iov[count++] = iovec{const_cast<char*>(m.data), static_cast<size_t>(m.length)};
      }
      ++i;
    }
    // A large file range follows: hold this back to share its first packet.
    const bool more = !shortBody && i < ex.segments.size() && ex.segments[i].data == nullptr;
    if (!co_await sendAll(iov, count, more)) co_return Sent::Failed;
    if (shortBody) co_return Sent::Short;
  }
  co_return Sent::Complete;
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
    ssize_t n = ::sendfile(fd(), file, &off, static_cast<size_t>(std::min<std::int64_t>(length, 1 << 30)));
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
      ssize_t r = ::pread(file, buf, static_cast<size_t>(std::min<std::int64_t>(length, sizeof buf)), off);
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
  Connection* c = nullptr;
  try {
    c = new Connection(worker, fd, std::move(peer));
  } catch (const std::exception&) {
    // Registering the socket with the loop failed (no memory, say): the
    // connection is dropped, not leaked.
    ::close(fd);
    return;
  }
  try {
    asio::co_spawn(worker.Context(), Connection::Busy(c), asio::detached);
  } catch (const std::exception&) {
    delete c;
  }
}

}  // namespace dovecote::transport
