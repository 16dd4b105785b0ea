/*
 * Writes the status line and headers of a reply and decides how its body is delimited and whether
 * the connection closes afterwards. The handler's headers come first, sorted by key, then the ones
 * added here, then the blank line. The length, chunking and close decisions depend on each other,
 * so they are settled in that order before the lines that announce them are written. The returned
 * framing tells the sender which body mode to use.
 */
#include "transport/reply_framing.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "core/clock.hpp"

namespace dovecote::transport {
namespace {

struct Reason {
  int code;
  std::string_view text;
};

constexpr Reason kReasons[] = {
    {100, "Continue"},
    {200, "OK"},
    {204, "No Content"},
    {206, "Partial Content"},
    {301, "Moved Permanently"},
    {304, "Not Modified"},
    {400, "Bad Request"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {412, "Precondition Failed"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {505, "HTTP Version Not Supported"},
};

// Replies with these statuses end at the blank line, so no body, length or chunking may be framed
// for them.
bool bodiless(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// Values go out on one line: CR and LF become spaces, and the ends are trimmed.
void appendValue(std::string& out, std::string_view v) {
  // Without the replacement a value could start a header line of its own. Each character is
  // replaced singly, so CR LF inside a value becomes two spaces.
  size_t b = 0, e = v.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (b < e && blank(v[b])) ++b;
  while (e > b && blank(v[e - 1])) --e;
  for (size_t i = b; i < e; ++i) out.push_back(v[i] == '\r' || v[i] == '\n' ? ' ' : v[i]);
}

void appendLine(std::string& out, std::string_view key, std::string_view value) {
  out.append(key).append(": ");
  appendValue(out, value);
  out.append("\r\n");
}

void appendNumber(std::string& out, std::int64_t n) {
  // The longest 64-bit value takes 20 characters with its sign, so the conversion cannot run out
  // of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

bool dropped(int status, std::string_view key) {
  if (status == 304 && key == "Content-Type") return true;
  if (bodiless(status) && key == "Transfer-Encoding") return true;
  return false;
}

void appendLength(std::string& out, std::int64_t length) {
  out.append("Content-Length: ");
  appendNumber(out, length);
  out.append("\r\n");
}

// The handler's headers in the order of their keys, with the declared length
// (when not negative) in the place its key sorts to.
void appendHandlerHeaders(const core::Reply& reply, int status, std::int64_t declared,
                          std::string& out) {
  const auto entries = reply.Header().Entries();
  // Sorts indices, keeping the order of a key's values. A reply has a few
  // entries: those are sorted by insertion, in place, where stable_sort
  // would allocate a buffer every time.
  std::array<unsigned, 64> small;
  std::vector<unsigned> large;
  unsigned* idx = small.data();
  // The indices live on the stack for up to 64 entries; beyond that the vector supplies the
  // storage, and idx points at whichever is used.
  if (entries.size() > small.size()) {
    large.resize(entries.size());
    idx = large.data();
  }
  for (size_t i = 0; i < entries.size(); ++i) idx[i] = static_cast<unsigned>(i);
  auto before = [&](unsigned a, unsigned b) { return entries[a].key < entries[b].key; };
  if (entries.size() > small.size()) {
    std::stable_sort(idx, idx + entries.size(), before);
  } else {
    for (size_t i = 1; i < entries.size(); ++i) {
      unsigned moving = idx[i];
      size_t j = i;
      // The comparison is strict, so an entry stops behind an equal key and repeated headers keep
      // the order the handler gave them.
      for (; j > 0 && before(moving, idx[j - 1]); --j) idx[j] = idx[j - 1];
      idx[j] = moving;
    }
  }
  constexpr std::string_view kLengthKey = "Content-Length";
  bool lengthDue = declared >= 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const core::HeaderEntry& e = entries[idx[i]];
    // Written just before the first greater key: between Cache-Control and Content-Type, since L
    // sorts before T. If no key is greater, the line after the loop writes it.
    if (lengthDue && kLengthKey < e.key) {
      appendLength(out, declared);
      lengthDue = false;
    }
    if (!dropped(status, e.key)) appendLine(out, e.key, e.value);
  }
  if (lengthDue) appendLength(out, declared);
}

}  // namespace

std::string_view ReasonPhrase(int code) {
  for (const Reason& r : kReasons)
    if (r.code == code) return r.text;
  return "status code";
}

Framing FrameReply(const core::Reply& reply, const ReplyContext& ctx, std::string& out) {
  const int status = reply.StatusWritten() ? reply.Status() : 200;
  const core::HeaderSet& h = reply.Header();
  const std::int64_t written = reply.BodyLength();
  Framing f;

  out.append(ctx.http11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  appendNumber(out, status);
  out.push_back(' ');
  out.append(ReasonPhrase(status));
  out.append("\r\n");
  // -1 stands for no declared length, which also discards one the handler gave on a status that
  // has no body.
  const std::int64_t named = bodiless(status) ? -1 : reply.ContentLength();
  appendHandlerHeaders(reply, status, named, out);

  const bool namedEncoding = !bodiless(status) && h.Has("Transfer-Encoding");
  bool autoLength = false, chunked = false;
  // A length from the handler wins; otherwise a small enough body is counted, and a longer one is
  // chunked on HTTP/1.1. A HEAD reply with nothing written gets no counted length, as 0 could
  // misstate what GET would return.
  if (named >= 0) {
    f.declaredLength = named;
  } else if (!bodiless(status) && !namedEncoding && written <= kAutoLengthLimit &&
             !(ctx.head && written == 0)) {
    autoLength = true;
    f.declaredLength = written;
  } else if (!bodiless(status) && !ctx.head && ctx.http11) {
    chunked = true;
  }
  const bool knownLength = f.declaredLength >= 0 || ctx.head || bodiless(status);

  bool close = ctx.closeAfter;
  // An HTTP/1.0 connection stays open only if the client asked and the end of the reply is known.
  // A long body without a length can end only by closing.
  if (!ctx.http11 && !(ctx.keepAliveAsked && knownLength)) close = true;
  f.closeAfter = close;

  if (!h.Has("Date")) {
    out.append("Date: ").append(core::CurrentHttpDate()).append("\r\n");
  }
  if (autoLength) appendLength(out, written);
  // The type is detected from the first piece alone, and only when that piece is in memory; a body
  // that begins with a file range gets no detected type.
  if (written > 0 && !bodiless(status) && ctx.detect != nullptr && !h.Has("Content-Type") &&
      !h.Has("Content-Encoding") && !reply.Pieces().empty() &&
      reply.Pieces().front().kind == core::BodyPiece::Kind::Memory) {
    appendLine(out, "Content-Type", ctx.detect(reply.Memory(reply.Pieces().front())));
  }
  // HTTP/1.1 stays open by default, so only closing needs saying; HTTP/1.0 is the reverse, and
  // hears of a close only when announceClose is set.
  if (close && (ctx.http11 || ctx.announceClose)) {
    out.append("Connection: close\r\n");
  } else if (!close && !ctx.http11) {
    out.append("Connection: keep-alive\r\n");
  }
  if (chunked) out.append("Transfer-Encoding: chunked\r\n");
  out.append("\r\n");

  // A HEAD reply keeps the headers worked out above but sends no body: ten written bytes can give
  // Content-Length: 10 with mode None.
  if (ctx.head || bodiless(status)) {
    f.mode = BodyMode::None;
  } else {
    f.mode = chunked ? BodyMode::Chunked : BodyMode::Plain;
  }
  return f;
}

}  // namespace dovecote::transport
