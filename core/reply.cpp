/*
 * Gathers a reply's body as an ordered list of pieces: bytes copied into memory_, bytes kept alive
 * by an owner, and file ranges. Copied pieces store offsets, because memory_ may move as it grows.
 * Refill replaces the pieces with the source's next stretch, and Reset empties everything.
 */
#include "core/reply.hpp"

namespace dovecote::core {

void Reply::Write(std::string_view bytes) {
  begin();
  if (bytes.empty()) return;
  auto offset = static_cast<std::int64_t>(memory_.size());
  auto length = static_cast<std::int64_t>(bytes.size());
  memory_.append(bytes);
  // Adjacent memory writes merge into one piece.
  if (!pieces_.empty() && pieces_.back().kind == BodyPiece::Kind::Memory &&
      pieces_.back().held == nullptr && pieces_.back().offset + pieces_.back().length == offset) {
    // Held pieces have offset 0 and must not merge: after 5 copied and 5 held bytes, new bytes at
    // offset 5 would seem to continue the held piece.
    pieces_.back().length += length;
  } else {
    pieces_.push_back(BodyPiece{BodyPiece::Kind::Memory, -1, offset, length});
  }
  bodyLength_ += length;
}

void Reply::Write(std::string&& bytes) {
  if (memory_.empty() && pieces_.empty() && !bytes.empty()) {
    begin();
    auto length = static_cast<std::int64_t>(bytes.size());
    memory_ = std::move(bytes);
    pieces_.push_back(BodyPiece{BodyPiece::Kind::Memory, -1, 0, length});
    bodyLength_ += length;
    return;
  }
  Write(std::string_view(bytes));
}

void Reply::Write(std::string_view bytes, std::shared_ptr<const void> owner) {
  begin();
  if (bytes.empty()) return;
  auto length = static_cast<std::int64_t>(bytes.size());
  pieces_.push_back(BodyPiece{BodyPiece::Kind::Memory, -1, 0, length, bytes.data()});
  owners_.push_back(std::move(owner));
  bodyLength_ += length;
}

void Reply::WriteFile(int fd, std::int64_t offset, std::int64_t length) {
  begin();
  if (length <= 0) return;
  pieces_.push_back(BodyPiece{BodyPiece::Kind::File, fd, offset, length});
  bodyLength_ += length;
}

// Keeps the descriptor until Reset; WriteFile stores only the number and takes no ownership.
int Reply::AdoptFile(UniqueFd fd) {
  int raw = fd.get();
  files_.push_back(std::move(fd));
  return raw;
}

// Discards the previous stretch, so its pieces must be finished with. The final stretch may still
// carry pieces, and bodyLength_ runs on across stretches.
bool Reply::Refill() {
  if (!source_) return false;
  memory_.clear();
  pieces_.clear();
  owners_.clear();
  if (!source_->Next(*this)) source_.reset();  // that stretch was the last
  return !pieces_.empty();
}

void Reply::Reset() {
  source_.reset();
  status_ = 0;
  header_.Clear();
  memory_.clear();
  pieces_.clear();
  bodyLength_ = 0;
  contentLength_ = -1;
  files_.clear();
  owners_.clear();
}

}  // namespace dovecote::core
