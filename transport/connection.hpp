#pragma once
// The task that serves one connection: reads requests one after another,
// answers refusals and the requests this layer answers itself, calls the
// handler for the rest, and streams each reply.
#include <sys/uio.h>

#include <array>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "transport/handler.hpp"
#include "transport/reply_framing.hpp"
#include "transport/request_reader.hpp"
#include "transport/segments.hpp"

namespace dovecote::transport {

// What one request in flight needs. Taken from the worker's pool when a
// request starts arriving and given back when its reply is out, so an idle
// connection holds none of it.
struct Exchange {
  std::vector<char> buffer;  // read buffer; grows only for a head that does not fit
  size_t start = 0;          // where the current request begins
  size_t end = 0;            // bytes received
  RequestReader reader;
  RequestHead head;
  core::Reply reply;
  std::string headBlock;
  ChunkedDecoder chunked;
  std::vector<Segment> segments;
  std::string chunkLines;  // chunk sizes and line ends of a chunked body
  std::string carry;       // bytes of the next request read along with a body
  std::vector<char> inlined = std::vector<char>(8192);  // small file ranges read for sending
  // The pieces of one send. Kept here rather than in the sending coroutine's
  // frame, which would then be too large for the loop to reuse.
  std::array<iovec, 64> iov;
};

class Worker {
 public:
  Worker(Handler& handler, DetectFn detect);
  asio::io_context& Context() { return context_; }
  Handler& RequestHandler() { return handler_; }
  DetectFn Detector() const { return detect_; }

  std::unique_ptr<Exchange> Acquire();
  void Release(std::unique_ptr<Exchange> exchange);

  // Connections given to this loop and not yet ended: counted up by the
  // thread that hands them over, down by the loop when one ends. Declared
  // before the loop, like the pool, for the connections that end with it.
  std::atomic<int> live{0};

 private:
  // Before the loop: connections still waiting on the loop when it goes give
  // their exchanges back as they close.
  std::vector<std::unique_ptr<Exchange>> pool_;
  asio::io_context context_;
  Handler& handler_;
  DetectFn detect_;
};

// Serves the connection on the worker's loop (call it on that loop's thread);
// the connection closes its socket when it ends.
void ServeConnection(Worker& worker, int fd, std::string peer);

}  // namespace dovecote::transport
