#pragma once
// The type table: extensions to content types, from the built-in rows and
// the system's glob or mime.types files.
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace dovecote::responder {

// No file name on Linux is longer than NAME_MAX, so no longer extension is
// ever looked up; the table refuses such keys, and a lookup lower-cases into
// a stack buffer of this size.
inline constexpr size_t kMaxExtension = 255;

// Lower-cases text into out: ASCII letters, and the simple Unicode case
// mapping of well-formed UTF-8 (Latin, Greek, Cyrillic, Armenian, Georgian
// and a few more blocks); bytes that are not well-formed UTF-8 stay as they
// are. The result is never longer than text. Returns its length, or npos
// when it does not fit into out.
size_t lowerCaseInto(std::string_view text, std::span<char> out);
std::string lowerCased(std::string_view text);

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

class TypeTable {
 public:
  // Only the built-in rows.
  TypeTable();
  // The built-in rows; then the first glob file that opens, read to its end,
  // and no other file; only when none opens, every type file that opens, in
  // order. A file that fails part-way keeps the entries of the lines before.
  static TypeTable fromFiles(std::span<const std::string_view> globFiles,
                             std::span<const std::string_view> typeFiles);

  // The exact map, then the lower-case map; empty when neither has the
  // extension. Allocates nothing.
  std::string_view lookup(std::string_view extension) const;

  // One line of a shared MIME-info glob file ("weight:type:*.ext[:...]").
  // The first line for an extension wins, and built-in rows stay.
  void addGlobLine(std::string_view line);
  // One line of a mime.types file ("type ext ext ..."); replaces earlier
  // entries, built-in rows included.
  void addTypeLine(std::string_view line);

 private:
  // Not noexcept on purpose: libstdc++ then keeps each node's hash, so a
  // lookup compares stored hashes instead of hashing the keys it passes.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;

  void enter(std::string_view extension, std::string_view type, bool replace);

  Map exact_;
  Map lower_;
};

// The type text to store for a type from a system file, or empty when it is
// not a valid media type. A "text/" type without a charset gets
// "; charset=utf-8", its type and subtype lower-cased.
std::string normalizedType(std::string_view type);

}  // namespace dovecote::responder
