#include "responder/listing.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

#include "core/hex.hpp"
#include "core/output.hpp"
#include "responder/reply_ops.hpp"

namespace dovecote::responder {
namespace {

constexpr std::string_view kPageHead =
    "<!doctype html>\n"
    "<meta name=\"viewport\" content=\"width=device-width\">\n"
    "<pre>\n";
constexpr std::string_view kPageTail = "</pre>\n";
constexpr std::string_view kLineOpen = "<a href=\"";
constexpr std::string_view kLineMiddle = "\">";
constexpr std::string_view kLineClose = "</a>\n";

// Bytes that a link target carries as they are; every other byte is written
// as %XX.
constexpr std::array<bool, 256> kTargetKeeps = [] {
  std::array<bool, 256> keep{};
  for (int c = '0'; c <= '9'; ++c) keep[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) keep[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) keep[c] = true;
  for (char c : std::string_view("-._~$&+,/:;=@")) keep[static_cast<unsigned char>(c)] = true;
  return keep;
}();

// The replacement of a byte in the link text, or empty when it stays.
constexpr std::string_view textReplacement(unsigned char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&#34;";
    case '\'':
      return "&#39;";
    default:
      return {};
  }
}

// A target whose first segment holds ":" would read as a URL scheme.
bool needsDotSlash(std::string_view displayName) {
  return displayName.substr(0, displayName.find('/')).find(':') != std::string_view::npos;
}

// Inside the href attribute the target's "&" is written as "&amp;": a bare
// one followed by a name such as "copy" reads as a character reference in a
// browser, which then follows the link to another name. An HTML parser gives
// the attribute's value back as the target itself.
constexpr std::string_view kAttributeAmpersand = "&amp;";

size_t linkTargetLength(std::string_view displayName, bool inAttribute) {
  if (displayName == "*") return 1;
  size_t n = needsDotSlash(displayName) ? 2 : 0;
  for (char c : displayName) {
    if (c == '&' && inAttribute)
      n += kAttributeAmpersand.size();
    else
      n += kTargetKeeps[static_cast<unsigned char>(c)] ? 1 : 3;
  }
  return n;
}

size_t linkTextLength(std::string_view displayName) {
  size_t n = 0;
  for (char c : displayName) {
    size_t r = textReplacement(static_cast<unsigned char>(c)).size();
    n += r == 0 ? 1 : r;
  }
  return n;
}

core::Failure systemFailure(std::string_view op, std::string_view path, int error) {
  std::string text(op);
  text.push_back(' ');
  text.append(path).append(": ").append(core::SystemMessage(error));
  return core::Failure::Of(std::move(text));
}

}  // namespace

void Listing::add(std::string_view name, bool directory) {
  entries_.push_back(Entry{names_.size(), static_cast<std::uint16_t>(name.size()), directory});
  names_.append(name.data(), name.size());
}

void Listing::sort() {
  // string_view compares through char_traits<char>, which orders bytes as
  // unsigned char and puts a prefix first.
  std::sort(entries_.begin(), entries_.end(),
            [this](const Entry& a, const Entry& b) { return name(a) < name(b); });
}

core::Result<std::optional<bool>> unknownEntryIsDirectory(int dirFd, std::string_view dirPath,
                                                          const char* name) {
  struct stat st;
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
    return std::optional<bool>(S_ISDIR(st.st_mode));
  if (errno == ENOENT) return std::optional<bool>();
  std::string path(dirPath);
  path.push_back('/');
  path.append(name);
  return systemFailure("lstat", path, errno);
}

core::Result<Listing> readListing(int dirFd, std::string_view dirPath) {
  Listing listing;
  alignas(8) char buffer[32768];
  for (;;) {
    long n = ::syscall(SYS_getdents64, dirFd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemFailure("readdirent", dirPath, errno);
    }
    if (n == 0) return listing;
    for (long pos = 0; pos < n;) {
      const char* record = buffer + pos;
      unsigned short recordLength;
      std::memcpy(&recordLength, record + offsetof(struct dirent64, d_reclen), sizeof recordLength);
      if (recordLength == 0) break;
      pos += recordLength;
      const auto type = static_cast<unsigned char>(record[offsetof(struct dirent64, d_type)]);
      const char* name = record + offsetof(struct dirent64, d_name);
      std::string_view nameView(name,
                                ::strnlen(name, recordLength - offsetof(struct dirent64, d_name)));
      if (nameView == "." || nameView == "..") continue;
      bool directory = type == DT_DIR;
      if (type == DT_UNKNOWN) {
        auto kind = unknownEntryIsDirectory(dirFd, dirPath, name);
        if (!kind) return kind.failure();
        if (!kind->has_value()) continue;
        directory = **kind;
      }
      listing.add(nameView, directory);
    }
  }
}

namespace {

char* writeText(char* out, std::string_view bytes) {
  std::memcpy(out, bytes.data(), bytes.size());
  return out + bytes.size();
}

// The writers fill space already sized by linkTargetLength and
// linkTextLength, so a page of many entries is written without a check or a
// reallocation per byte.
char* writeLinkTarget(char* out, std::string_view displayName, bool inAttribute) {
  if (displayName == "*") {
    *out++ = '*';
    return out;
  }
  if (needsDotSlash(displayName)) out = writeText(out, "./");
  for (char c : displayName) {
    auto b = static_cast<unsigned char>(c);
    if (c == '&' && inAttribute) {
      out = writeText(out, kAttributeAmpersand);
    } else if (kTargetKeeps[b]) {
      *out++ = c;
    } else {
      *out++ = '%';
      *out++ = core::kUpperHexDigits[b >> 4];
      *out++ = core::kUpperHexDigits[b & 15];
    }
  }
  return out;
}

char* writeLinkText(char* out, std::string_view displayName) {
  for (char c : displayName) {
    std::string_view r = textReplacement(static_cast<unsigned char>(c));
    if (r.empty())
      *out++ = c;
    else
      out = writeText(out, r);
  }
  return out;
}

constexpr size_t kLineFixed = kLineOpen.size() + kLineMiddle.size() + kLineClose.size();

size_t lineLength(std::string_view displayName) {
  return kLineFixed + linkTargetLength(displayName, true) + linkTextLength(displayName);
}

char* writeLine(char* out, std::string_view displayName) {
  out = writeText(out, kLineOpen);
  out = writeLinkTarget(out, displayName, true);
  out = writeText(out, kLineMiddle);
  out = writeLinkText(out, displayName);
  return writeText(out, kLineClose);
}

// The display name of an entry without building a string for it: the name,
// and a "/" after it for a directory.
struct DisplayName {
  std::string buffer;
  std::string_view of(std::string_view name, bool directory) {
    if (!directory) return name;
    buffer.assign(name).push_back('/');
    return buffer;
  }
};

}  // namespace

void appendLinkTarget(std::string& out, std::string_view displayName) {
  size_t at = out.size();
  out.resize(at + linkTargetLength(displayName, false));
  writeLinkTarget(out.data() + at, displayName, false);
}

void appendLinkText(std::string& out, std::string_view displayName) {
  size_t at = out.size();
  out.resize(at + linkTextLength(displayName));
  writeLinkText(out.data() + at, displayName);
}

void appendEntryLine(std::string& out, std::string_view name, bool directory) {
  DisplayName display;
  std::string_view shown = display.of(name, directory);
  size_t at = out.size();
  out.resize(at + lineLength(shown));
  writeLine(out.data() + at, shown);
}

namespace {

size_t pageLength(const Listing& listing) {
  DisplayName display;
  size_t size = kPageHead.size() + kPageTail.size();
  for (const Listing::Entry& e : listing.entries())
    size += lineLength(display.of(listing.name(e), e.directory));
  return size;
}

void writePage(char* out, const Listing& listing) {
  DisplayName display;
  out = writeText(out, kPageHead);
  for (const Listing::Entry& e : listing.entries())
    out = writeLine(out, display.of(listing.name(e), e.directory));
  writeText(out, kPageTail);
}

// The sorted page of the directory, or none after the failed read has been
// logged and answered.
std::shared_ptr<const Page> readPage(core::Reply& reply, int dirFd, std::string_view dirPath) {
  core::Result<Listing> listing = readListing(dirFd, dirPath);
  if (!listing) {
    std::string message("http: error reading directory: ");
    message.append(listing.failure().text);
    core::LogError(message);
    errorReply(reply, "Error reading directory", 500);
    return nullptr;
  }
  listing->sort();
  return buildPage(*listing);
}

void writePage(core::Reply& reply, std::shared_ptr<const Page> page) {
  reply.Header().Set("Content-Type", "text/html; charset=utf-8");
  std::string_view bytes(page->data(), page->size());
  reply.Write(bytes, std::move(page));
}

// The clock that stamps the times of files: a change made after this
// reading gets a time no earlier than it.
core::FileTime fileClockNow() {
  timespec now;
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return core::FileTime{now.tv_sec, now.tv_nsec};
}

// File systems that move a directory's times whenever its entries change.
// Elsewhere (proc and sysfs, whose entries come and go while the times stand
// still; network and user-space file systems, whose times may lag) every
// listing is read afresh.
bool timesFollowEntries(int dirFd) {
  struct statfs fs;
  if (::fstatfs(dirFd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string listingPage(const Listing& listing) {
  std::string page(pageLength(listing), '\0');
  writePage(page.data(), listing);
  return page;
}

std::shared_ptr<const Page> buildPage(const Listing& listing) {
  auto page = std::make_shared<Page>();
  page->resize(pageLength(listing));
  writePage(page->data(), listing);
  return page;
}

void writeListing(core::Reply& reply, int dirFd, std::string_view dirPath) {
  if (auto page = readPage(reply, dirFd, dirPath)) writePage(reply, std::move(page));
}

void writeListing(core::Reply& reply, int dirFd, std::string_view dirPath,
                  const DirectoryStamp& stamp, ListingCache& cache) {
  std::shared_ptr<const Page> page = cache.find(stamp);
  if (!page) {
    const core::FileTime readAt = fileClockNow();
    page = readPage(reply, dirFd, dirPath);
    if (!page) return;
    if (oldEnoughToKeep(stamp, readAt) && timesFollowEntries(dirFd)) {
      if (auto kept = cache.keep(stamp, readAt, page)) page = std::move(kept);
    }
  }
  writePage(reply, std::move(page));
}

}  // namespace dovecote::responder
