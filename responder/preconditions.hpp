#pragma once
// The conditional request fields, evaluated in the order of RFC 9110 section
// 13.2.2 for a reply that carries Last-Modified and never an entity tag.
#include <cstddef>
#include <string_view>

#include "core/http_date.hpp"
#include "core/request.hpp"

namespace dovecote::responder {

enum class Condition { None, True, False };

// The length of the well-formed entity tag (W/ and quotes included) at the
// very start of text; 0 when there is none.
std::size_t entityTagLength(std::string_view text);

// Scans an entity-tag list from the left: true when a "*" comes before the
// end and before any malformed element. Tags never match, as no reply has one.
bool listMeetsStar(std::string_view list);

Condition ifMatch(const core::Request& request);
Condition ifUnmodifiedSince(const core::Request& request, core::FileTime modified);
Condition ifNoneMatch(const core::Request& request);
// Only for GET and HEAD; false when the file is no newer than the date, in
// whole seconds. A directory listing asks it alone.
Condition ifModifiedSince(const core::Request& request, core::FileTime modified);

// The Range value that If-Range lets stand: empty when there is none or when
// the validator does not fit this file.
std::string_view rangeAfterIfRange(const core::Request& request, core::FileTime modified);

enum class Verdict { Proceed, NotModified, PreconditionFailed };

struct Preconditions {
  Verdict verdict = Verdict::Proceed;
  std::string_view range;  // set only with Proceed
};

Preconditions checkPreconditions(const core::Request& request, core::FileTime modified);

}  // namespace dovecote::responder
