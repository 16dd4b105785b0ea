/*
 * Turns a byte stream into one callback per line kept. readLines hands each chunk it reads to
 * feed, which emits whole lines and carries an unfinished one over in pending_, or sets skipping_
 * once that grows too long. At end of file, finish emits what is still pending.
 */
#include "responder/line_splitter.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "core/unique_fd.hpp"

namespace dovecote::responder {

void LineSplitter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t lf = bytes.find('\n');
    std::string_view piece = bytes.substr(0, lf);
    if (lf == std::string_view::npos) {
      if (skipping_) return;
      if (pending_.size() + piece.size() > kMaxLine) {
        skipping_ = true;
        pending_.clear();
      } else {
        pending_.append(piece);
      }
      return;
    }
    bytes.remove_prefix(lf + 1);
    if (std::exchange(skipping_, false)) continue;
    // The 1 counts the LF: 65535 bytes plus LF pass, while 65536 bytes already pending are dropped
    // here when their LF comes.
    if (pending_.size() + piece.size() + 1 > kMaxLine) {
      pending_.clear();
    } else if (pending_.empty()) {
      // The view points into the caller's bytes, uncopied, so onLine_ must copy whatever it keeps.
      emit(piece);
    } else {
      pending_.append(piece);
      emit(pending_);
      pending_.clear();
    }
  }
}

void LineSplitter::finish() {
  if (!skipping_ && !pending_.empty()) emit(pending_);
  pending_.clear();
  skipping_ = false;
}

void LineSplitter::emit(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  onLine_(line);
}

bool readLines(std::string_view path, const LineSplitter::OnLine& onLine) {
  core::UniqueFd fd(::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return false;
  LineSplitter splitter(onLine);
  std::vector<char> buffer(LineSplitter::kMaxLine);
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) {
      splitter.finish();
      break;
    }
    splitter.feed(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  return true;
}

}  // namespace dovecote::responder
