#pragma once
// System files read line by line, whatever their line lengths and however
// the reads cut them.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace dovecote::responder {

// Cuts a byte stream, fed in pieces of any size, into lines. Lines end at LF;
// a CR right before the end is dropped. A line longer than kMaxLine bytes,
// its LF included, is skipped as a whole and the next line is read as usual.
class LineSplitter {
 public:
  static constexpr size_t kMaxLine = 65536;
  using OnLine = std::function<void(std::string_view)>;

  explicit LineSplitter(OnLine onLine) : onLine_(std::move(onLine)) {}
  void feed(std::string_view bytes);
  // The last line, when the stream does not end with LF.
  void finish();

 private:
  void emit(std::string_view line);

  OnLine onLine_;
  std::string pending_;
  bool skipping_ = false;
};

// Feeds the file at path through a LineSplitter to onLine; false when it
// cannot be opened. The file is opened non-blocking so that a named pipe in
// its place cannot stall the reader; a read that fails ends the file there,
// without its unfinished last line.
bool readLines(std::string_view path, const LineSplitter::OnLine& onLine);

}  // namespace dovecote::responder
