#include "responder/file_responder.hpp"

#include "core/hex.hpp"
#include "responder/content_reply.hpp"
#include "responder/listing.hpp"
#include "responder/local_redirect.hpp"
#include "responder/open_entry.hpp"
#include "responder/path_clean.hpp"
#include "responder/preconditions.hpp"
#include "responder/reply_ops.hpp"

namespace dovecote::responder {
namespace {

void failureReply(core::Reply& reply, int error) {
  ErrorStatus e = statusForError(error);
  errorReply(reply, e.text, e.status);
}

// The text after the last "/", the whole path without one, "." for none.
std::string_view lastSegment(std::string_view path) {
  if (path.empty()) return ".";
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Bytes of a redirect's segment that a client would not read back as the
// name itself: "%" would start an escape, "?" a query, "#" a fragment, and
// browsers take a backslash for "/"; control bytes and DEL cannot stand in a URL.
// Every other byte, spaces and non-ASCII letters included, goes as it is.
bool escapedInRedirect(unsigned char c) {
  return c < 0x20 || c == 0x7F || c == '%' || c == '?' || c == '#' || c == '\\';
}

void redirectToDirectory(core::Reply& reply, const core::Request& request) {
  std::string_view segment = lastSegment(request.path);
  std::string target;
  // A ":" in the first segment of a relative reference reads as a scheme.
  if (segment.find(':') != std::string_view::npos) target = "./";
  for (char ch : segment) {
    auto c = static_cast<unsigned char>(ch);
    if (!escapedInRedirect(c)) {
      target.push_back(ch);
      continue;
    }
    target.push_back('%');
    target.push_back(core::kUpperHexDigits[c >> 4]);
    target.push_back(core::kUpperHexDigits[c & 0xF]);
  }
  target.push_back('/');
  localRedirect(reply, request, target);
}

struct Entry {
  OpenedEntry opened;
  EntryStatus status;
  std::string_view name;  // the base name handed to the content reply
};

// A directory's index.html stands in for it whatever its kind; failing to
// open it or to read its status leaves the directory as it is.
void preferIndex(Entry& entry, std::string_view root, std::string_view filePart) {
  std::string indexName(filePart);
  indexName.append("/index.html");
  OpenedEntry index = openUnderRoot(root, indexName, false);
  if (!index.fd) return;
  EntryStatus status;
  if (readStatus(index.fd.get(), status) != 0) return;
  entry.opened = std::move(index);
  entry.status = status;
  entry.name = "index.html";
}

void listDirectory(core::Reply& reply, const core::Request& request, const Entry& dir) {
  if (ifModifiedSince(request, dir.status.modified) == Condition::False) {
    notModifiedReply(reply);
    return;
  }
  setLastModified(reply, dir.status.modified);
  const DirectoryStamp stamp{dir.status.device, dir.status.inode, dir.status.modified,
                             dir.status.changed};
  writeListing(reply, dir.opened.fd.get(), dir.opened.fullPath, stamp, keptListings());
}

}  // namespace

void Answer(core::Reply& reply, const core::Request& request, std::string_view filePath) {
  const std::string_view path = request.path;
  if (hasParentSegment(path)) {
    errorReply(reply, "invalid URL path", 400);
    return;
  }
  size_t slash = filePath.rfind('/');
  std::string_view root = slash == std::string_view::npos ? "" : filePath.substr(0, slash + 1);
  std::string_view filePart = filePath.substr(slash == std::string_view::npos ? 0 : slash + 1);
  if (path.ends_with("/index.html")) {
    localRedirect(reply, request, "./");
    return;
  }

  Entry entry{openUnderRoot(root, filePart, true), {}, {}};
  if (!entry.opened.fd) return failureReply(reply, entry.opened.error);
  if (int error = readStatus(entry.opened.fd.get(), entry.status); error != 0)
    return failureReply(reply, error);
  entry.name = baseName(entry.opened.fullPath);

  if (entry.status.directory) {
    if (path.empty() || path.back() != '/') return redirectToDirectory(reply, request);
    preferIndex(entry, root, filePart);
  }
  if (entry.status.directory) return listDirectory(reply, request, entry);

  // The reply owns the file from here and closes it once the body is sent;
  // a directory handle closes when this function returns.
  int fd = reply.AdoptFile(std::move(entry.opened.fd));
  contentReply(reply, request, entry.name, entry.status.modified, entry.status.size, fd);
}

}  // namespace dovecote::responder
