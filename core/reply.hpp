#pragma once
// The reply writer that a handler fills: a status written once, a header set,
// and a body made of pieces, each either bytes in memory (the reply's own, or
// bytes that it holds a share of) or a range of an open file. Nothing is sent
// while the handler runs; the transport frames and streams the reply after
// the handler returns, file ranges by sendfile.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/header_set.hpp"
#include "core/unique_fd.hpp"

namespace dovecote::core {

struct BodyPiece {
  enum class Kind { Memory, File };
  Kind kind;
  int fd;               // File: descriptor owned by the reply
  std::int64_t offset;  // Memory: offset in the reply's memory; File: file offset
  std::int64_t length;
  const char* held = nullptr;  // Memory: the bytes themselves when the reply holds a share of them
};

class Reply;

// Produces the rest of a long body while it is sent, a stretch at a time, so
// that its framing is never held whole.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Writes the next stretch of the body into the reply; returns false when
  // that stretch was the last.
  virtual bool Next(Reply& reply) = 0;
};

class Reply {
 public:
  HeaderSet& Header() { return header_; }
  const HeaderSet& Header() const { return header_; }

  // Sets the status; only the first call has an effect.
  void WriteHeader(int status) {
    if (status_ == 0) status_ = status;
  }
  // Body bytes in memory. The first body write without a status makes it 200.
  void Write(std::string_view bytes);
  // Hands over a finished buffer without copying it when it is the first piece.
  void Write(std::string&& bytes);
  void Write(const char* bytes) { Write(std::string_view(bytes)); }
  // Bytes that owner keeps alive, perhaps shared by many replies at once: the
  // reply holds a share of owner until the bytes are sent, and never copies
  // them.
  void Write(std::string_view bytes, std::shared_ptr<const void> owner);
  // A range of an open file, sent without passing through user space.
  void WriteFile(int fd, std::int64_t offset, std::int64_t length);
  // The reply owns the descriptor from now on and closes it once sent.
  int AdoptFile(UniqueFd fd);
  // The body goes on, after what has been written so far, with what the
  // source writes as the transport asks for it. The handler declares the
  // Content-Length of the whole body with SetContentLength.
  void Continue(std::unique_ptr<BodySource> source) { source_ = std::move(source); }
  // The Content-Length the reply declares. It stays a number here: only the
  // transport's header writer turns it into text, in its sorted place among
  // the headers.
  void SetContentLength(std::int64_t length) { contentLength_ = length; }
  void DropContentLength() { contentLength_ = -1; }

  // --- for the transport ---
  int Status() const { return status_; }
  bool StatusWritten() const { return status_ != 0; }
  const std::vector<BodyPiece>& Pieces() const { return pieces_; }
  std::string_view Memory(const BodyPiece& p) const {
    if (p.held != nullptr) return std::string_view(p.held, static_cast<size_t>(p.length));
    return std::string_view(memory_).substr(static_cast<size_t>(p.offset),
                                            static_cast<size_t>(p.length));
  }
  std::int64_t BodyLength() const { return bodyLength_; }
  // The declared Content-Length, or -1 for none.
  std::int64_t ContentLength() const { return contentLength_; }
  // Drops the pieces already sent and has the source write the next ones;
  // false when the body is complete.
  bool Refill();
  // More of the body is still to come from a source.
  bool Continues() const { return source_ != nullptr; }
  // Closes the files and empties everything, keeping the buffers' capacity.
  void Reset();
  // Bytes the body buffer holds on to between replies.
  size_t Capacity() const { return memory_.capacity(); }

 private:
  void begin() {
    if (status_ == 0) status_ = 200;
  }

  int status_ = 0;
  HeaderSet header_;
  std::string memory_;
  std::vector<BodyPiece> pieces_;
  std::int64_t bodyLength_ = 0;
  std::int64_t contentLength_ = -1;
  std::vector<UniqueFd> files_;
  std::vector<std::shared_ptr<const void>> owners_;
  std::unique_ptr<BodySource> source_;
};

}  // namespace dovecote::core
