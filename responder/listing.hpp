#pragma once
// The directory listing page: every entry of one directory read, sorted by
// name, each a link.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/reply.hpp"

namespace dovecote::responder {

// The entries of one directory. The names live in one buffer, so that a
// large directory costs two allocations that grow, not one per entry.
class Listing {
 public:
  struct Entry {
    size_t offset;
    std::uint16_t length;
    bool directory;  // the entry's own type: a link to a directory is not one
  };
  void add(std::string_view name, bool directory);
  // By name as unsigned bytes, a name before every longer name it begins.
  void sort();
  const std::vector<Entry>& entries() const { return entries_; }
  std::string_view name(const Entry& e) const { return {names_.data() + e.offset, e.length}; }

 private:
  std::string names_;
  std::vector<Entry> entries_;
};

// All entries of the open directory in one pass, "." and ".." left out.
// Failures read "readdirent <dirPath>: <error>" or
// "lstat <dirPath>/<name>: <error>".
core::Result<Listing> readListing(int dirFd, std::string_view dirPath);

// For an entry whose type the read did not report: its own status, links
// not followed. Empty when the entry has vanished since the read.
core::Result<std::optional<bool>> unknownEntryIsDirectory(int dirFd, std::string_view dirPath,
                                                    const char* name);

// The href of a display name (the name, plus "/" for a directory).
void appendLinkTarget(std::string& out, std::string_view displayName);
// The display name as HTML text.
void appendLinkText(std::string& out, std::string_view displayName);
// One line of the page, line feed included.
void appendEntryLine(std::string& out, std::string_view name, bool directory);
// The whole page for sorted entries, built in one buffer of the exact size.
std::string listingPage(const Listing& listing);

// Reads, sorts and writes the page with its Content-Type; a failed read is
// logged on standard error and answered with 500 "Error reading directory".
void writeListing(core::Reply& reply, int dirFd, std::string_view dirPath);

}  // namespace dovecote::responder
