// Entity-tag lists and the preconditions built on them, on arbitrary bytes.
// A measured tag is quoted and made of tag bytes only; the list scan ignores
// white space at the ends and empty elements in front; and the verdicts follow
// from the scan alone when the text stands in every conditional field.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "responder/preconditions.hpp"

namespace {

using namespace dovecote::responder;
namespace core = dovecote::core;

using dovecote::fuzz::check;

void checkTag(std::string_view text) {
  std::size_t n = entityTagLength(text);
  if (n == 0) return;
  check(n <= text.size() && n >= 2 && text[n - 1] == '"');
  std::size_t open = text.starts_with("W/") ? 2 : 0;
  check(text[open] == '"');
  for (std::size_t i = open + 1; i + 1 < n; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    check(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80);
  }
}

void checkScan(std::string_view text) {
  bool star = listMeetsStar(text);
  check(listMeetsStar(" \t" + std::string(text) + "\r\n") == star);
  check(listMeetsStar(", ," + std::string(text)) == star);
  check(listMeetsStar("\"x\"," + std::string(text)) == star);
  check(listMeetsStar("*" + std::string(text)));
}

void checkVerdicts(std::string_view text) {
  if (text.empty()) return;
  core::FileTime modified{784111777, 0};
  bool star = listMeetsStar(text);
  std::vector<core::Field> fields = {{"If-Match", text}};
  core::Request request;
  request.method = "GET";
  request.fields = fields;
  Preconditions got = checkPreconditions(request, modified);
  check(got.verdict == (star ? Verdict::Proceed : Verdict::PreconditionFailed));
  fields = {{"If-None-Match", text},
            {"If-Range", text},
            {"Range", "bytes=0-1"},
            {"If-Modified-Since", text}};
  request.fields = fields;
  got = checkPreconditions(request, modified);
  check(got.verdict == (star ? Verdict::NotModified : Verdict::Proceed));
  if (!star && !got.range.empty()) check(got.range == "bytes=0-1");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t n) {
  return dovecote::fuzz::checkText(data, n, checkTag, checkScan, checkVerdicts);
}
