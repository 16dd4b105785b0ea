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

}  // namespace dovecote::responder
