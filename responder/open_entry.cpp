#include "responder/open_entry.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "responder/path_clean.hpp"

namespace dovecote::responder {
namespace {

// A path with an inner NUL would reach the system cut short and name some
// other entry, so it fails as the system fails a malformed argument.
bool hasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

int statFollowing(const std::string& path, struct stat& st) {
  if (hasNul(path)) return EINVAL;
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

// A failed open is a missing entry when some element of the full path, the
// path itself included, exists but is not a directory.
int walkOpenFailure(const std::string& fullPath, int error) {
  std::string prefix;
  prefix.reserve(fullPath.size());
  size_t i = 0;
  if (!fullPath.empty() && fullPath.front() == '/') prefix.push_back('/');
  while (i < fullPath.size()) {
    size_t end = fullPath.find('/', i);
    if (end == std::string::npos) end = fullPath.size();
    if (end > i) {
      if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
      prefix.append(fullPath, i, end - i);
      struct stat st;
      if (statFollowing(prefix, st) != 0) return error;
      if (!S_ISDIR(st.st_mode)) return ENOENT;
    }
    i = end + 1;
  }
  return error;
}

// A missing entry and a refused permission stand as they are. So does a
// lack of resources (no descriptor left in the process or the system, no
// memory): the open then fails whatever the path is, and the walk would make
// an existing file "not found", a reply that caches keep.
bool walksOnFailure(int error) {
  switch (error) {
    case ENOENT:
    case EACCES:
    case EPERM:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
      return false;
    default:
      return true;
  }
}

}  // namespace

OpenedEntry openUnderRoot(std::string_view root, std::string_view name, bool walkOnFailure) {
  OpenedEntry entry;
  std::string rooted;
  rooted.reserve(name.size() + 1);
  rooted.push_back('/');
  rooted.append(name);
  std::string cleaned = cleanPath(rooted);
  std::string_view relative = std::string_view(cleaned).substr(1);
  if (relative.empty()) relative = ".";
  if (!isOpenableName(relative)) {
    entry.error = EINVAL;
    return entry;
  }

  std::string joined;
  joined.reserve(root.size() + 1 + relative.size());
  joined.append(root.empty() ? std::string_view(".") : root).push_back('/');
  joined.append(relative);
  entry.fullPath = cleanPath(joined);

  if (hasNul(entry.fullPath)) {
    entry.error = EINVAL;
  } else {
    // O_NONBLOCK: a named pipe without a writer, or a device, must not hold
    // the worker; O_NOCTTY: a terminal device must never become ours.
    int fd = ::open(entry.fullPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
      entry.fd.reset(fd);
      return entry;
    }
    entry.error = errno;
  }
  if (walkOnFailure && walksOnFailure(entry.error))
    entry.error = walkOpenFailure(entry.fullPath, entry.error);
  return entry;
}

int readStatus(int fd, EntryStatus& status) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  status.directory = S_ISDIR(st.st_mode);
  status.modified = core::FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  status.size = st.st_size;
  status.device = st.st_dev;
  status.inode = st.st_ino;
  status.changed = core::FileTime{st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  return 0;
}

std::string_view baseName(std::string_view fullPath) {
  if (fullPath == "/") return fullPath;
  size_t slash = fullPath.rfind('/');
  return slash == std::string_view::npos ? fullPath : fullPath.substr(slash + 1);
}

ErrorStatus statusForError(int error) {
  switch (error) {
    case ENOENT:
      return {404, "404 page not found"};
    case EACCES:
    case EPERM:
      return {403, "403 Forbidden"};
    default:
      return {500, "500 Internal Server Error"};
  }
}

}  // namespace dovecote::responder
