#include "transport/request_reader.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "core/hex.hpp"
#include "core/token_chars.hpp"

namespace dovecote::transport {
namespace {

#define DOVECOTE_REFUSAL(status, body)              \
  "HTTP/1.1 " status                                \
  "\r\nContent-Type: text/plain; charset=utf-8\r\n" \
  "Connection: close\r\n\r\n" body

// In the order of the Refusal values.
constexpr std::string_view kRefusals[] = {
    "",
    DOVECOTE_REFUSAL("431 Request Header Fields Too Large", "431 Request Header Fields Too Large"),
    DOVECOTE_REFUSAL("400 Bad Request", "400 Bad Request"),
    DOVECOTE_REFUSAL("501 Not Implemented", "Unsupported transfer encoding"),
    DOVECOTE_REFUSAL("505 HTTP Version Not Supported: unsupported protocol version",
                     "505 HTTP Version Not Supported: unsupported protocol version"),
    DOVECOTE_REFUSAL("400 Bad Request: missing required Host header",
                     "400 Bad Request: missing required Host header"),
    DOVECOTE_REFUSAL("400 Bad Request: malformed Host header",
                     "400 Bad Request: malformed Host header"),
    DOVECOTE_REFUSAL("400 Bad Request: invalid header name",
                     "400 Bad Request: invalid header name"),
};

#undef DOVECOTE_REFUSAL

// A reader that grew for one huge head gives the memory back on Reset.
constexpr size_t kKeptEntries = 256;

constexpr std::array<bool, 256> hostTable() {
  std::array<bool, 256> table = core::kTokenChars;
  for (char c : std::string_view("#^`|")) table[static_cast<unsigned char>(c)] = false;
  for (char c : std::string_view("()*,:;=[]")) table[static_cast<unsigned char>(c)] = true;
  return table;
}
constexpr std::array<bool, 256> kHostChars = hostTable();

bool isControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}
bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return core::HexValue(c) >= 0; }

std::string_view trim(std::string_view v) {
  while (!v.empty() && isBlank(v.front())) v.remove_prefix(1);
  while (!v.empty() && isBlank(v.back())) v.remove_suffix(1);
  return v;
}

// "HTTP/" followed by exactly one digit, a dot and one digit.
bool readVersion(std::string_view v, int& major, int& minor) {
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.') return false;
  if (!isDigit(v[5]) || !isDigit(v[7])) return false;
  major = v[5] - '0';
  minor = v[7] - '0';
  return true;
}

bool isLetter(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

bool isScheme(std::string_view s) {
  if (s.empty() || !isLetter(s.front())) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return isLetter(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
  });
}

bool validEscapes(std::string_view path) {
  for (size_t i = path.find('%'); i != std::string_view::npos; i = path.find('%', i + 3)) {
    if (i + 2 >= path.size() || !isHex(path[i + 1]) || !isHex(path[i + 2])) return false;
  }
  return true;
}

// One non-negative decimal number: no sign, no blanks inside, no list.
bool parseContentLength(std::string_view v, std::int64_t& out) {
  if (v.empty()) return false;
  std::int64_t n = 0;
  for (char c : v) {
    if (!isDigit(c)) return false;
    const int digit = c - '0';
    if (n > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return false;
    n = n * 10 + digit;
  }
  out = n;
  return true;
}

bool hasToken(std::string_view list, std::string_view token) {
  for (;;) {
    const size_t comma = list.find(',');
    if (core::EqualsIgnoreCase(trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// Transfer-Encoding, then Content-Length: each request is framed one way only.
Refusal frameBody(const core::Request& r, RequestHead& head) {
  int codings = 0, lengths = 0;
  std::string_view coding, length;
  for (const core::Field& f : r.fields) {
    if (core::EqualsIgnoreCase(f.name, "Transfer-Encoding")) {
      if (codings++ == 0) coding = f.value;
    } else if (core::EqualsIgnoreCase(f.name, "Content-Length")) {
      if (lengths++ == 0) length = f.value;
    }
  }
  const bool chunked = r.AtLeast11() && codings > 0;
  if (chunked && (codings != 1 || !core::EqualsIgnoreCase(coding, "chunked")))
    return Refusal::UnsupportedTransferEncoding;
  // A repeated Content-Length is refused even when the values agree: a reader
  // that takes a list of them, or the last one, must never see another length.
  std::int64_t n = 0;
  if (lengths > 1 || (lengths == 1 && !parseContentLength(length, n))) return Refusal::BadRequest;
  head.ambiguousFraming = codings > 0 && (lengths > 0 || !r.AtLeast11());
  if (chunked) {
    head.framing = BodyFraming::Chunked;
  } else if (lengths == 1) {
    head.framing = BodyFraming::Length;
    head.contentLength = n;
  }
  return Refusal::None;
}

void readFlags(const core::Request& r, RequestHead& head) {
  bool first = true;
  for (const core::Field& f : r.fields) {
    if (!core::EqualsIgnoreCase(f.name, "Connection")) continue;
    if (hasToken(f.value, "close")) head.connectionClose = true;
    if (first && hasToken(f.value, "keep-alive")) head.keepAlive = true;
    first = false;
  }
  const std::string_view expect = r.Header("Expect");
  if (!expect.empty()) {
    head.expectContinue = hasToken(expect, "100-continue");
    head.expectationFailed = !head.expectContinue;
  }
}

// Finds the value's blank-trimmed span and checks its bytes: no control
// character but tab.
bool readValue(std::string_view line, size_t from, size_t at, std::uint32_t& start,
               std::uint32_t& length) {
  const std::string_view value = trim(line.substr(from));
  if (std::any_of(value.begin(), value.end(), [](char c) { return c != '\t' && isControl(c); }))
    return false;
  start = static_cast<std::uint32_t>(at + static_cast<size_t>(value.data() - line.data()));
  length = static_cast<std::uint32_t>(value.size());
  return true;
}

template <class T>
void clearKeeping(std::vector<T>& v) {
  if (v.capacity() > kKeptEntries)
    std::vector<T>().swap(v);
  else
    v.clear();
}

}  // namespace

std::string_view RefusalBytes(Refusal refusal) {
  const auto i = static_cast<size_t>(refusal);
  return i < std::size(kRefusals) ? kRefusals[i] : kRefusals[0];
}

RequestReader::Status RequestReader::Parse(std::span<char> data, bool afterPost, RequestHead& head,
                                           Refusal& refusal) {
  if (phase_ == Phase::Refused) return refuse(refusal_, refusal);
  if (phase_ == Phase::Ready) {
    head = ready_;
    refusal = Refusal::None;
    return Status::Ready;
  }
  if (phase_ == Phase::Skip && !skipLineEnds(data, afterPost)) return Status::Idle;
  const char* base = data.data();
  const size_t limit = std::min(data.size(), kMaxHeadBytes);
  for (;;) {
    const void* lf =
        scanned_ < limit ? std::memchr(base + scanned_, '\n', limit - scanned_) : nullptr;
    if (lf == nullptr) {
      scanned_ = std::max(scanned_, limit);
      if (data.size() >= kMaxHeadBytes) return refuse(Refusal::HeaderTooLarge, refusal);
      return Status::NeedMore;
    }
    const auto lfAt = static_cast<size_t>(static_cast<const char*>(lf) - base);
    size_t end = lfAt;
    if (end > lineStart_ && base[end - 1] == '\r') --end;
    const std::string_view line(base + lineStart_, end - lineStart_);
    const size_t at = lineStart_;
    lineStart_ = scanned_ = lfAt + 1;
    if (phase_ == Phase::RequestLine) {
      // An empty line here is malformed too: it has no spaces.
      if (!readRequestLine(line, at)) return refuse(Refusal::BadRequest, refusal);
      phase_ = Phase::Headers;
    } else if (line.empty()) {
      return finish(data, lineStart_, head, refusal);
    } else if (!readHeaderLine(line, at)) {
      return refuse(Refusal::BadRequest, refusal);
    }
  }
}

// After a POST up to four CR or LF bytes may stand in front of the request
// line (clients that end a body with a line end). False while nothing else
// has arrived.
bool RequestReader::skipLineEnds(std::span<const char> data, bool afterPost) {
  while (afterPost && skipped_ < 4 && skipped_ < data.size() &&
         (data[skipped_] == '\r' || data[skipped_] == '\n'))
    ++skipped_;
  if (skipped_ == data.size()) return false;
  phase_ = Phase::RequestLine;
  lineStart_ = scanned_ = skipped_;
  return true;
}

// Method, one space, target, one space, version: the version is all the rest.
bool RequestReader::readRequestLine(std::string_view line, size_t at) {
  const size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  const size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return false;
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (method.empty() || !std::all_of(method.begin(), method.end(), core::IsTokenChar)) return false;
  if (!readVersion(version, major_, minor_)) return false;
  const auto span = [at](size_t from, size_t length) {
    return Span{static_cast<std::uint32_t>(at + from), static_cast<std::uint32_t>(length)};
  };
  method_ = span(0, method.size());
  target_ = span(sp1 + 1, target.size());
  version_ = span(sp2 + 1, version.size());
  return readTarget(method, target, at + sp1 + 1);
}

// An absolute path, an absolute URI (its path counts), "*", or a host and
// port for CONNECT (no path). The query is kept as received.
bool RequestReader::readTarget(std::string_view method, std::string_view target, size_t at) {
  if (target.empty() || std::any_of(target.begin(), target.end(), isControl)) return false;
  if (target == "*") {
    path_ = target_;
    return true;
  }
  size_t pathAt = 0;
  if (target.front() != '/') {
    if (method == "CONNECT") return true;
    const size_t colon = target.find(':');
    if (colon == std::string_view::npos || !isScheme(target.substr(0, colon)) ||
        target.substr(colon, 3) != "://")
      return false;
    pathAt = target.find_first_of("/?", colon + 3);
    if (pathAt == std::string_view::npos) return true;
  }
  const size_t query = target.find('?', pathAt);
  const std::string_view path = target.substr(pathAt, query - pathAt);
  if (!validEscapes(path)) return false;
  path_ = Span{static_cast<std::uint32_t>(at + pathAt), static_cast<std::uint32_t>(path.size())};
  pathEscaped_ = path.find('%') != std::string_view::npos;
  if (query != std::string_view::npos)
    query_ = Span{static_cast<std::uint32_t>(at + query + 1),
                  static_cast<std::uint32_t>(target.size() - query - 1)};
  return true;
}

bool RequestReader::readHeaderLine(std::string_view line, size_t at) {
  if (isBlank(line.front())) return readFold(line, at);
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (char c : line.substr(0, colon)) {
    if (c == ' ')
      nameHasSpace_ = true;  // judged after everything else in the head
    else if (!core::IsTokenChar(c))
      return false;
  }
  FieldSpan field;
  field.name = Span{static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(colon)};
  if (!readValue(line, colon + 1, at, field.value.start, field.value.length)) return false;
  spans_.push_back(field);
  return !(core::EqualsIgnoreCase(line.substr(0, colon), "Host") && ++hostLines_ > 1);
}

// A line that begins with a blank continues the value before it; there must
// be one.
bool RequestReader::readFold(std::string_view line, size_t at) {
  if (spans_.empty()) return false;
  Span part;
  if (!readValue(line, 0, at, part.start, part.length)) return false;
  FieldSpan& field = spans_.back();
  if (field.folds == 0) field.firstFold = static_cast<std::uint32_t>(folds_.size());
  folds_.push_back(part);
  ++field.folds;
  return true;
}

RequestReader::Status RequestReader::finish(std::span<char> data, size_t headLength,
                                            RequestHead& head, Refusal& refusal) {
  joinFolds(data);
  const auto view = [&data](Span s) { return std::string_view(data.data() + s.start, s.length); };
  fields_.clear();
  fields_.reserve(spans_.size());
  for (const FieldSpan& f : spans_) fields_.push_back(core::Field{view(f.name), view(f.value)});
  head = RequestHead{};
  core::Request& r = head.request;
  r.method = view(method_);
  r.target = view(target_);
  r.proto = view(version_);
  r.major = major_;
  r.minor = minor_;
  r.path = decodePath(data);
  r.rawQuery = view(query_);
  r.fields = fields_;
  head.headLength = headLength;
  // The connection preface is the line "PRI * HTTP/2.0" and then at once the
  // empty line; anything else with that version is an HTTP/2.0 request.
  head.preface = r.proto == "HTTP/2.0" && r.method == "PRI" && r.target == "*" && fields_.empty();
  if (!head.preface) {
    const Refusal fault = checkHead(r, head);
    if (fault != Refusal::None) return refuse(fault, refusal);
    readFlags(r, head);
  }
  phase_ = Phase::Ready;
  ready_ = head;
  refusal = Refusal::None;
  return Status::Ready;
}

// Each continuation line is appended to its field's value after one space,
// skipping empty ones, so no value begins or ends with a blank. The bytes only
// ever move towards the front, within the field's own lines.
void RequestReader::joinFolds(std::span<char> data) {
  for (FieldSpan& field : spans_) {
    for (std::uint32_t k = 0; k < field.folds; ++k) {
      const Span part = folds_[field.firstFold + k];
      if (part.length == 0) continue;
      if (field.value.length == 0) {
        field.value = part;
        continue;
      }
      char* end = data.data() + field.value.start + field.value.length;
      *end = ' ';
      std::memmove(end + 1, data.data() + part.start, part.length);
      field.value.length += 1 + part.length;
    }
  }
}

// Decodes in place: the decoded path is never longer than the raw one.
std::string_view RequestReader::decodePath(std::span<char> data) const {
  char* p = data.data() + path_.start;
  if (!pathEscaped_) return std::string_view(p, path_.length);
  size_t out = 0;
  for (size_t i = 0; i < path_.length; ++out) {
    if (p[i] == '%') {
      p[out] = static_cast<char>(core::HexValue(p[i + 1]) * 16 + core::HexValue(p[i + 2]));
      i += 3;
    } else {
      p[out] = p[i++];
    }
  }
  return std::string_view(p, out);
}

// The faults that need the whole head, in reading order after the header
// block: Transfer-Encoding, Content-Length, version, presence of Host,
// characters of Host, header names.
Refusal RequestReader::checkHead(const core::Request& r, RequestHead& head) const {
  if (const Refusal fault = frameBody(r, head); fault != Refusal::None) return fault;
  if (r.major != 1) return Refusal::VersionNotSupported;
  if (r.AtLeast11() && hostLines_ == 0 && r.method != "CONNECT") return Refusal::MissingHost;
  const std::string_view host = r.Header("Host");
  if (hostLines_ == 1 && !std::all_of(host.begin(), host.end(), [](char c) {
        return kHostChars[static_cast<unsigned char>(c)];
      }))
    return Refusal::MalformedHost;
  if (nameHasSpace_) return Refusal::InvalidHeaderName;
  return Refusal::None;
}

RequestReader::Status RequestReader::refuse(Refusal why, Refusal& refusal) {
  phase_ = Phase::Refused;
  refusal_ = refusal = why;
  return Status::Refused;
}

void RequestReader::Reset() {
  std::vector<FieldSpan> spans = std::move(spans_);
  std::vector<Span> folds = std::move(folds_);
  std::vector<core::Field> fields = std::move(fields_);
  *this = RequestReader();
  clearKeeping(spans);
  clearKeeping(folds);
  clearKeeping(fields);
  spans_ = std::move(spans);
  folds_ = std::move(folds);
  fields_ = std::move(fields);
}

}  // namespace dovecote::transport
