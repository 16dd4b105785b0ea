/*
 * Maps file extensions to content types through two hash maps, one keyed by the extension as
 * written and one by its lower-case form. The constructor puts the built-in rows in both;
 * fromFiles then feeds the lines of the system's files to a line parser, which hands accepted
 * extensions to enter. Glob lines only fill gaps while mime.types lines overwrite, so the order of
 * files and lines matters. lookup tries the spelling it was given before the lower-case one.
 */
#include "responder/type_table.hpp"

#include <array>
#include <utility>

#include "responder/case_mapping.hpp"
#include "responder/line_splitter.hpp"
#include "responder/media_type.hpp"

namespace dovecote::responder {
namespace {

constexpr size_t npos = std::string_view::npos;

// Extensions here must be lower-case and unique, since the constructor uses the same key for both
// maps and emplace keeps the first.
constexpr std::pair<std::string_view, std::string_view> kBuiltInRows[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

// Carriage return counts as blank, so one left at the end of a line never becomes part of the last
// extension.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The next field of a line split at runs of white space; empty at its end.
std::string_view nextField(std::string_view line, size_t& pos) {
  while (pos < line.size() && isBlank(line[pos])) ++pos;
  size_t start = pos;
  while (pos < line.size() && !isBlank(line[pos])) ++pos;
  return line.substr(start, pos - start);
}

}  // namespace

TypeTable::TypeTable() {
  for (auto [extension, type] : kBuiltInRows) {
    exact_.emplace(extension, type);
    lower_.emplace(extension, type);
  }
}

TypeTable TypeTable::fromFiles(std::span<const std::string_view> globFiles,
                               std::span<const std::string_view> typeFiles) {
  TypeTable table;
  for (std::string_view path : globFiles) {
    if (readLines(path, [&](std::string_view line) { table.addGlobLine(line); })) return table;
  }
  for (std::string_view path : typeFiles) {
    readLines(path, [&](std::string_view line) { table.addTypeLine(line); });
  }
  return table;
}

// The returned view points into the table: it is good only until the table is destroyed or that
// entry is replaced.
std::string_view TypeTable::lookup(std::string_view extension) const {
  if (auto it = exact_.find(extension); it != exact_.end()) return it->second;
  std::array<char, kMaxExtension> lower;
  size_t n = lowerCaseInto(extension, lower);
  if (n == npos) return {};
  if (auto it = lower_.find(std::string_view(lower.data(), n)); it != lower_.end()) {
    return it->second;
  }
  return {};
}

// For "50:text/x-c:*.c:cs" the fields are "50", "text/x-c" and "*.c"; whatever follows the third
// colon is ignored. Weights are not compared, so line order alone decides.
void TypeTable::addGlobLine(std::string_view line) {
  std::array<std::string_view, 3> fields;
  size_t count = 0;
  for (size_t start = 0; count < fields.size();) {
    size_t colon = line.find(':', start);
    fields[count++] = line.substr(start, colon == npos ? npos : colon - start);
    if (colon == npos) break;
    start = colon + 1;
  }
  if (count < 3) return;
  auto [weight, type, glob] = fields;
  if (weight.empty() || weight[0] == '#' || glob.size() < 3 || !glob.starts_with("*.")) return;
  std::string_view extension = glob.substr(1);
  // Keys are literal extensions, so a glob with a further wildcard is skipped.
  if (extension.find_first_of("?*[") != npos || exact_.contains(extension)) return;
  std::string stored = normalizedType(type);
  if (!stored.empty()) enter(extension, stored, false);
}

void TypeTable::addTypeLine(std::string_view line) {
  size_t pos = 0;
  std::string_view type = nextField(line, pos);
  if (type.empty() || type[0] == '#') return;
  std::string stored;
  for (std::string_view field = nextField(line, pos); !field.empty() && field[0] != '#';
       field = nextField(line, pos)) {
    // Worked out once, at the first extension; an unusable type drops the whole line.
    if (stored.empty()) stored = normalizedType(type);
    if (stored.empty()) return;
    enter(std::string(".").append(field), stored, true);
  }
}

// A glob file never replaces: its first line for an extension wins, and a
// built-in row keeps both its keys (so "*.JPG" cannot retype ".Jpg" either).
void TypeTable::enter(std::string_view extension, std::string_view type, bool replace) {
  if (extension.size() > kMaxExtension) return;
  std::string lower = lowerCased(extension);
  if (replace) {
    // The two maps are written independently. Entering ".JPG" as image/x changes what ".JPG" and
    // ".Jpg" give, but ".jpg" still finds its own built-in row in the exact map.
    exact_.insert_or_assign(std::string(extension), std::string(type));
    lower_.insert_or_assign(std::move(lower), std::string(type));
  } else {
    exact_.try_emplace(std::string(extension), type);
    lower_.try_emplace(std::move(lower), type);
  }
}

}  // namespace dovecote::responder
