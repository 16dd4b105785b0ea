/*
 * Decides from the conditional fields whether a request proceeds, is answered as not modified or
 * fails. Each field's check gives None when the field has no say, and checkPreconditions uses that
 * to fall back from an entity-tag field to its date counterpart. Only a request that proceeds
 * reaches the If-Range test, which decides whether its Range value stands.
 */
#include "responder/preconditions.hpp"

#include "responder/http_space.hpp"

namespace dovecote::responder {
namespace {

// Leaves out controls, space, the double quote and DEL.
bool etagByte(unsigned char c) { return c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80; }

bool getOrHead(const core::Request& request) {
  return request.method == "GET" || request.method == "HEAD";
}

}  // namespace

// Text after the closing quote is not looked at, so W/"ab", * gives 6; a tag that is never closed
// gives 0.
std::size_t entityTagLength(std::string_view text) {
  std::size_t i = text.starts_with("W/") ? 2 : 0;
  if (i >= text.size() || text[i] != '"') return 0;
  for (++i; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') return i + 1;
    if (!etagByte(c)) return 0;
  }
  return 0;
}

bool listMeetsStar(std::string_view list) {
  while (true) {
    list = trimHttpSpace(list);
    if (list.empty()) return false;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return true;
    std::size_t tag = entityTagLength(list);
    if (tag == 0) return false;
    // Every round drops a comma or a whole tag, so the scan comes to an end.
    list.remove_prefix(tag);
  }
}

Condition ifMatch(const core::Request& request) {
  std::string_view value = request.Header("If-Match");
  if (value.empty()) return Condition::None;
  // A list holding only tags is False, so such a request fails.
  return listMeetsStar(value) ? Condition::True : Condition::False;
}

Condition ifUnmodifiedSince(const core::Request& request, core::FileTime modified) {
  std::string_view value = request.Header("If-Unmodified-Since");
  if (value.empty() || !core::UsableTime(modified)) return Condition::None;
  auto date = core::ParseHttpDate(value);
  // A date that cannot be parsed counts as no condition, not as a failed one.
  if (!date) return Condition::None;
  return modified.sec <= *date ? Condition::True : Condition::False;
}

Condition ifNoneMatch(const core::Request& request) {
  std::string_view value = request.Header("If-None-Match");
  if (value.empty()) return Condition::None;
  // The sense is the reverse of If-Match: meeting "*" makes the condition false.
  return listMeetsStar(value) ? Condition::False : Condition::True;
}

Condition ifModifiedSince(const core::Request& request, core::FileTime modified) {
  if (!getOrHead(request)) return Condition::None;
  std::string_view value = request.Header("If-Modified-Since");
  if (value.empty() || !core::UsableTime(modified)) return Condition::None;
  auto date = core::ParseHttpDate(value);
  if (!date) return Condition::None;
  // The sub-second part is dropped, as Last-Modified shows whole seconds.
  return modified.sec <= *date ? Condition::False : Condition::True;
}

std::string_view rangeAfterIfRange(const core::Request& request, core::FileTime modified) {
  std::string_view range = request.Header("Range");
  if (range.empty() || !getOrHead(request)) return range;
  std::string_view validator = request.Header("If-Range");
  if (validator.empty()) return range;
  // No reply carries an entity tag, so none can match.
  if (entityTagLength(trimHttpSpace(validator)) != 0) return {};
  // Without a usable time no Last-Modified went out that the date could echo.
  if (!core::UsableTime(modified)) return {};
  auto date = core::ParseHttpDate(validator);
  // Equality is needed here, unlike in the other date checks: for a file modified at second 1000,
  // a date of 1001 also drops the range.
  if (!date || *date != modified.sec) return {};
  return range;
}

Preconditions checkPreconditions(const core::Request& request, core::FileTime modified) {
  Condition match = ifMatch(request);
  // The date is consulted only when If-Match is absent, so a "*" there overrides an older date.
  Condition unmodified =
      match == Condition::None ? ifUnmodifiedSince(request, modified) : Condition::None;
  if (match == Condition::False || unmodified == Condition::False)
    return {Verdict::PreconditionFailed, {}};
  switch (ifNoneMatch(request)) {
    case Condition::False:
      return {getOrHead(request) ? Verdict::NotModified : Verdict::PreconditionFailed, {}};
    case Condition::True:
      // If-Modified-Since is not asked here, so a list of tags that misses lets the request
      // proceed even when the date alone would give NotModified.
      break;
    case Condition::None:
      if (ifModifiedSince(request, modified) == Condition::False) return {Verdict::NotModified, {}};
      break;
  }
  return {Verdict::Proceed, rangeAfterIfRange(request, modified)};
}

}  // namespace dovecote::responder
