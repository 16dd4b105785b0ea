// The line splitter and the glob-file and type-file line parsers on any bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "responder/case_mapping.hpp"
#include "responder/line_splitter.hpp"
#include "responder/media_type.hpp"
#include "responder/type_table.hpp"

using namespace dovecote::responder;

namespace {

using dovecote::fuzz::check;

// Lines as the splitter must cut them, from the whole input at once.
std::vector<std::string> expectedLines(std::string_view data) {
  std::vector<std::string> lines;
  while (!data.empty()) {
    size_t lf = data.find('\n');
    std::string_view line = data.substr(0, lf);
    // The length is taken before the "\r" is removed, so both "\r" and "\n" count towards
    // kMaxLine. A last line without "\n" counts only its own bytes.
    bool fits = line.size() + (lf == std::string_view::npos ? 0 : 1) <= LineSplitter::kMaxLine;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (fits) lines.emplace_back(line);
    // Data ending in "\n" leaves by the loop condition instead, so "a\n" gives one line and no
    // empty second one.
    if (lf == std::string_view::npos) break;
    data.remove_prefix(lf + 1);
  }
  return lines;
}

void checkLowerCase(std::string_view text) {
  std::string lower = lowerCased(text);
  check(lower.size() <= text.size());
  check(lowerCased(lower) == lower);
  char small[8];
  size_t n = lowerCaseInto(text, small);
  // The eight-byte buffer exercises both outcomes: npos is right only when the full result is
  // longer than eight bytes, and otherwise the two forms must agree byte for byte.
  check(n == std::string_view::npos ? lower.size() > sizeof small
                                    : std::string_view(small, n) == lower);
}

// After a type line, each of its extensions gives the line's stored type.
void checkTypeLine(const TypeTable& table, std::string_view line) {
  std::vector<std::string_view> fields;
  for (size_t pos = 0; pos < line.size();) {
    size_t start = line.find_first_not_of(" \t\n\v\f\r", pos);
    if (start == std::string_view::npos) break;
    size_t end = line.find_first_of(" \t\n\v\f\r", start);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(start, end - start));
    pos = end;
  }
  // Fields are never empty, so reading their first byte is fine. A type without extensions enters
  // nothing to look up.
  if (fields.size() < 2 || fields[0][0] == '#') return;
  std::string stored = normalizedType(fields[0]);
  if (stored.empty()) return;  // nothing entered; earlier entries stay
  for (size_t i = 1; i < fields.size() && fields[i][0] != '#'; ++i) {
    std::string extension = "." + std::string(fields[i]);
    // Extensions over the limit, counted with their dot, are left out of the comparison.
    if (extension.size() > kMaxExtension) continue;
    check(table.lookup(extension) == stored);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 2) return 0;
  bool globFile = bytes[0] & 1;
  // The piece length runs from 1 to 256, never 0, so the feeding loop always advances and lines
  // get cut at varying places.
  size_t piece = 1 + bytes[1];
  std::string_view data(reinterpret_cast<const char*>(bytes) + 2, size - 2);

  std::vector<std::string> lines;
  LineSplitter splitter([&](std::string_view line) { lines.emplace_back(line); });
  for (size_t i = 0; i < data.size(); i += piece) splitter.feed(data.substr(i, piece));
  // expectedLines includes an unterminated last line, so the splitter has to be finished before
  // the two are compared.
  splitter.finish();
  check(lines == expectedLines(data));

  TypeTable table;
  for (const std::string& line : lines) {
    checkLowerCase(line);
    if (globFile) {
      table.addGlobLine(line);
    } else {
      table.addTypeLine(line);
      // Checked right after the line is added, before a later line can give the same extension
      // another type.
      checkTypeLine(table, line);
    }
    std::string_view type = table.lookup(line);
    check(type.empty() || !normalizedType(type).empty());
  }
  return 0;
}
