#pragma once
// Opening an entry of the served tree under a root, reading the status of
// the open handle, and turning failures into the statuses clients see.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/http_date.hpp"
#include "core/unique_fd.hpp"

namespace dovecote::responder {

struct OpenedEntry {
  core::UniqueFd fd;
  std::string fullPath;  // the cleaned path that was opened
  int error = 0;         // 0, or the error number after the failure mapping
};

// Opens name under root (the directory part of filePath) for reading,
// following links and never waiting on a pipe or a device. The name must be
// valid UTF-8 without NUL; the root is used as it is, apart from lexical
// cleaning. With walkOnFailure, an open failure other than a missing entry,
// a refused permission or a lack of resources (EMFILE, ENFILE, ENOMEM)
// becomes ENOENT when the full path runs through something that is not a
// directory.
OpenedEntry openUnderRoot(std::string_view root, std::string_view name, bool walkOnFailure);

struct EntryStatus {
  bool directory = false;
  core::FileTime modified;
  std::int64_t size = 0;
  // What tells a directory's state from another: its identity and the time
  // of its last change of any kind.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  core::FileTime changed;
};

// The status of the open handle (links already followed); 0 or an error
// number.
int readStatus(int fd, EntryStatus& status);

// The last element of a cleaned path.
std::string_view baseName(std::string_view fullPath);

struct ErrorStatus {
  int status;
  std::string_view text;
};
// 404 for a missing entry, 403 for refused permission, 500 for the rest.
ErrorStatus statusForError(int error);

}  // namespace dovecote::responder
