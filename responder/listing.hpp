#pragma once
// The directory listing page: every entry of one directory read, sorted by
// name, each a link.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "core/reply.hpp"
#include "responder/large_array.hpp"
#include "responder/listing_cache.hpp"

namespace dovecote::responder {

// The entries of one directory. The names live in one buffer, so that a
// large directory costs two arrays that grow, not one allocation per entry;
// a large directory's arrays go back to the system with the listing.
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
  std::span<const Entry> entries() const { return entries_.view(); }
  std::string_view name(const Entry& e) const { return {names_.data() + e.offset, e.length}; }

 private:
  LargeArray<char> names_;
  LargeArray<Entry> entries_;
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
// The same page as a Page, which replies share.
std::shared_ptr<const Page> buildPage(const Listing& listing);

// Reads, sorts and writes the page with its Content-Type; a failed read is
// logged on standard error and answered with 500 "Error reading directory".
void writeListing(core::Reply& reply, int dirFd, std::string_view dirPath);
// The same for the directory in the state that stamp gives, with the page
// that cache keeps for that state if there is one; a page read afresh is
// kept where the cache's rules and the file system allow.
void writeListing(core::Reply& reply, int dirFd, std::string_view dirPath,
                  const DirectoryStamp& stamp, ListingCache& cache);

}  // namespace dovecote::responder
