/*
 * Checks the way from a directory handle to an HTML page: names are read, sorted, escaped once as
 * link target and once as link text, and put between a fixed head and tail. Tests on real
 * directories share a fixture that gives each its own temporary directory. Those for writeListing
 * look at the reply, at what was logged to standard error and at the cache, where a stamp of
 * device, inode and times decides between serving a kept page and reading the directory again.
 */
#include "responder/listing.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

namespace dovecote::responder {
namespace {

// The frame is spelled out here and not taken from listingPage, so a change in the framing shows
// as a mismatch.
std::string page(std::string_view lines) {
  return std::string(
             "<!doctype html>\n"
             "<meta name=\"viewport\" content=\"width=device-width\">\n"
             "<pre>\n")
      .append(lines)
      .append("</pre>\n");
}

// appendLinkTarget adds to the string it is given; starting from an empty one leaves just the
// target to compare.
std::string target(std::string_view display) {
  std::string out;
  appendLinkTarget(out, display);
  return out;
}

std::string text(std::string_view display) {
  std::string out;
  appendLinkText(out, display);
  return out;
}

TEST(LinkTarget, Table) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a b&c<1>.txt", "a%20b&c%3C1%3E.txt"},
      {"what?.txt", "what%3F.txt"},
      {"100%", "100%25"},
      {"it's", "it%27s"},
      {"x:y", "./x:y"},
      {"a:b/", "./a:b/"},
      {"*", "*"},
      {"*/", "%2A/"},
      {"**", "%2A%2A"},
      {"#frag", "%23frag"},
      {"q\"uote\\", "q%22uote%5C"},
      {"!()", "%21%28%29"},
      {"\t\n\x7F", "%09%0A%7F"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"\xFF\xFE", "%FF%FE"},
      {"AZaz09-._~$&+,/:;=@", "AZaz09-._~$&+,/:;=@"},  // ":" before the first "/"
      {"dir/", "dir/"},
      {".hidden", ".hidden"},
      {"a:", "./a:"},
      {"%3A", "%253A"},  // an escaped colon is no colon
  };
  for (auto [in, want] : cases) EXPECT_EQ(target(in), want) << "display name: " << in;
}

// The replacements are not scanned again, and the input is taken as plain text: a name that
// already looks like an entity has its ampersand replaced like any other.
TEST(LinkText, FiveReplacementsInOnePass) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a b&c<1>.txt", "a b&amp;c&lt;1&gt;.txt"},
      {"it's", "it&#39;s"},
      {"say \"hi\"", "say &#34;hi&#34;"},
      {"&amp;", "&amp;amp;"},
      {"<>", "&lt;&gt;"},
      {"100%/", "100%/"},
      {"\x01\xFF\xC3", "\x01\xFF\xC3"},  // control bytes and invalid UTF-8 stay
  };
  for (auto [in, want] : cases) EXPECT_EQ(text(in), want) << "display name: " << in;
}

TEST(ListingPage, EmptyAndOneEntry) {
  Listing empty;
  std::string page = listingPage(empty);
  EXPECT_EQ(page,
            "<!doctype html>\n"
            "<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n"
            "</pre>\n");
  // 16 bytes for the doctype line, 52 for the meta line, 6 to open the pre element and 7 to close
  // it, line feeds included.
  EXPECT_EQ(page.size(), 81u);

  Listing one;
  // The flag marks a directory; the slash it brings appears in both the target and the text.
  one.add("a&b", true);
  // Of the 16 fixed bytes, 9 come before the target, 2 between target and text, and 5 close the
  // line. With 8 bytes each for target and text the page has 81 + 16 + 8 + 8 = 113.
  page = listingPage(one);
  // 16 bytes per line besides the target and the text; in the attribute the
  // target's "&" is "&amp;", so a browser cannot read "&b" as a reference.
  EXPECT_EQ(page.size(),
            81u + 16 + std::string("a&amp;b/").size() + std::string("a&amp;b/").size());
  EXPECT_NE(page.find("<pre>\n<a href=\"a&amp;b/\">a&amp;b/</a>\n</pre>\n"), std::string::npos);
}

// As signed chars, the bytes from 0x80 up would be negative and the last name here would sort
// first. "a.txt" comes before "ab" because "." is less than "b".
TEST(Listing, SortsAsUnsignedBytesWithPrefixesFirst) {
  Listing l;
  for (const char* name : {"b", "\xC3\xA9", "a.txt", "B.txt", ".hidden", "ab", "a", "~"})
    l.add(name, false);
  l.sort();
  std::vector<std::string> got;
  for (const auto& e : l.entries()) got.emplace_back(l.name(e));
  EXPECT_EQ(got, (std::vector<std::string>{".hidden", "B.txt", "a", "a.txt", "ab", "b", "~",
                                           "\xC3\xA9"}));
}

// A directory of its own for each test, removed afterwards.
class ListingDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/dovecote-listing-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // remove_all deletes symbolic links themselves and does not follow them.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The temporary stream is closed at the end of the statement, so the file has its one byte
  // before the next call.
  void touch(const std::string& name) { std::ofstream(dir_ + "/" + name) << "x"; }
  // The returned UniqueFd owns the descriptor. O_DIRECTORY makes the open fail on anything but a
  // directory.
  core::UniqueFd openDir(const std::string& path) {
    return core::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }

  std::string dir_;
};

TEST_F(ListingDir, ReadsEveryEntryWithItsOwnType) {
  touch("a.txt");
  touch("B.txt");
  touch(".hidden");
  std::filesystem::create_directory(dir_ + "/b");
  // Points at a directory but is expected as a non-directory, so its line in the page gets no
  // trailing slash.
  std::filesystem::create_directory_symlink("b", dir_ + "/link");
  core::UniqueFd fd = openDir(dir_);
  core::Result<Listing> l = readListing(fd.get(), dir_);
  ASSERT_TRUE(l) << l.failure().text;
  // The system returns entries in no set order, so they are sorted before they are compared.
  l->sort();
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& e : l->entries()) got.emplace_back(l->name(e), e.directory);
  EXPECT_EQ(
      got,
      (std::vector<std::pair<std::string, bool>>{
          {".hidden", false}, {"B.txt", false}, {"a.txt", false}, {"b", true}, {"link", false}}));
  EXPECT_EQ(listingPage(*l),
            "<!doctype html>\n"
            "<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n"
            "<a href=\".hidden\">.hidden</a>\n"
            "<a href=\"B.txt\">B.txt</a>\n"
            "<a href=\"a.txt\">a.txt</a>\n"
            "<a href=\"b/\">b/</a>\n"
            "<a href=\"link\">link</a>\n"
            "</pre>\n");
}

// The names alone come to more than 80,000 bytes. A batch lost or taken twice between reads would
// change the count.
TEST_F(ListingDir, ReadsDirectoriesLargerThanOneBuffer) {
  for (int i = 0; i < 3000; ++i) touch("entry-with-a-longish-name-" + std::to_string(i));
  core::UniqueFd fd = openDir(dir_);
  core::Result<Listing> l = readListing(fd.get(), dir_);
  ASSERT_TRUE(l) << l.failure().text;
  EXPECT_EQ(l->entries().size(), 3000u);
}

// The result has two layers: a failed Result is an error to report, while a successful one with an
// empty optional means that the entry no longer exists. The lookup goes through the handle; the
// directory name passed beside it turns up in the failure text.
TEST_F(ListingDir, UnknownTypeIsReadWithoutFollowingLinks) {
  std::filesystem::create_directory(dir_ + "/sub");
  std::filesystem::create_directory_symlink("sub", dir_ + "/link");
  core::UniqueFd fd = openDir(dir_);

  auto sub = unknownEntryIsDirectory(fd.get(), "d", "sub");
  ASSERT_TRUE(sub);
  EXPECT_EQ(*sub, std::optional<bool>(true));
  auto link = unknownEntryIsDirectory(fd.get(), "d", "link");
  ASSERT_TRUE(link);
  EXPECT_EQ(*link, std::optional<bool>(false));
  // Gone between the read and the status read: skipped, not a failure.
  auto gone = unknownEntryIsDirectory(fd.get(), "d", "gone");
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, std::nullopt);

  // Longer than the 255 bytes that common file systems allow for a name, so the status read fails
  // for a reason other than a missing entry, and that must come back as a failure.
  std::string tooLong(300, 'n');
  auto failed = unknownEntryIsDirectory(fd.get(), "docs", tooLong.c_str());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.failure().text, "lstat docs/" + tooLong + ": file name too long");
}

// "2024/03/05 14:02:09 " followed by the message and a line feed.
bool isLogLine(std::string_view line, std::string_view message) {
  // A "d" stands for any digit and every other character for itself. Only the form is checked, not
  // whether the date exists.
  constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  // The exact size is checked first: it guarantees that back(), the indexing below and substr stay
  // within the line, even when nothing was logged.
  if (line.size() != shape.size() + message.size() + 1 || line.back() != '\n') return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  return line.substr(shape.size(), message.size()) == message;
}

// Runs fn with standard error going to a file; returns what was written.
template <class Fn>
std::string captureStderr(Fn fn) {
  char path[] = "/tmp/dovecote-stderr-XXXXXX";
  int fd = ::mkstemp(path);
  // Keeps the real standard error reachable while descriptor 2 points at the file.
  int saved = ::dup(2);
  ::dup2(fd, 2);
  ::close(fd);
  // The redirection is made on the descriptor, so it catches stdio output and direct writes alike.
  fn();
  ::dup2(saved, 2);
  ::close(saved);
  // Opened anew by name, so reading starts at the first byte and not where the writes ended.
  std::ifstream in(path);
  std::string written(std::istreambuf_iterator<char>(in), {});
  ::unlink(path);
  return written;
}

TEST_F(ListingDir, FailedReadIsLoggedAndAnswered500KeepingLastModified) {
  touch("notes.txt");
  // A handle that is not a directory makes the entry read itself fail.
  core::UniqueFd fd(::open((dir_ + "/notes.txt").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  core::Reply reply;
  // Set before the call, as a header that the error answer has to leave in place.
  reply.Header().Set("Last-Modified", "Tue, 05 Mar 2024 14:02:09 GMT");
  std::string err = captureStderr([&] { writeListing(reply, fd.get(), "docs"); });

  EXPECT_TRUE(isLogLine(err, "http: error reading directory: readdirent docs: not a directory"))
      << err;
  EXPECT_EQ(reply.Status(), 500);
  // The client gets one fixed line; the directory and the cause go to the log alone.
  ASSERT_EQ(reply.Pieces().size(), 1u);
  EXPECT_EQ(reply.Memory(reply.Pieces()[0]), "Error reading directory\n");
  EXPECT_EQ(*reply.Header().Get("Last-Modified"), "Tue, 05 Mar 2024 14:02:09 GMT");
  EXPECT_EQ(*reply.Header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(*reply.Header().Get("X-Content-Type-Options"), "nosniff");
}

TEST_F(ListingDir, WritesThePageAsOnePieceWithoutLength) {
  touch("x");
  core::UniqueFd fd = openDir(dir_);
  core::Reply reply;
  std::string err = captureStderr([&] { writeListing(reply, fd.get(), dir_); });
  EXPECT_EQ(err, "");
  EXPECT_EQ(reply.Status(), 200);
  EXPECT_EQ(*reply.Header().Get("Content-Type"), "text/html; charset=utf-8");
  // -1 means that no length was set, even though the whole page is there as a single piece.
  EXPECT_EQ(reply.ContentLength(), -1);
  ASSERT_EQ(reply.Pieces().size(), 1u);
  EXPECT_EQ(reply.Memory(reply.Pieces()[0]),
            "<!doctype html>\n"
            "<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n"
            "<a href=\"x\">x</a>\n"
            "</pre>\n");
}

// Joins the pieces in order; it suits replies whose pieces are all held in memory, as the pages
// here are.
std::string bodyOf(const core::Reply& reply) {
  std::string out;
  for (const core::BodyPiece& p : reply.Pieces()) out.append(reply.Memory(p));
  return out;
}

// Device and inode come from the open handle and both times from the caller, so a test can pick
// the age and state of a directory without waiting or changing the clock.
DirectoryStamp stampOf(int fd, core::FileTime times) {
  struct stat st;
  ::fstat(fd, &st);
  return DirectoryStamp{st.st_dev, st.st_ino, times, times};
}

TEST_F(ListingDir, ServesTheKeptPageWhileTheStateIsTheSameAndSharesIt) {
  touch("a");
  ListingCache cache(1 << 20);
  core::UniqueFd fd = openDir(dir_);
  // The state as a status read would give it, a long time ago.
  const DirectoryStamp before = stampOf(fd.get(), core::FileTime{1000, 0});
  core::Reply first;
  // The cache is still empty, so this call reads the directory and keeps the page.
  writeListing(first, fd.get(), dir_, before, cache);
  const std::string pageA = page("<a href=\"a\">a</a>\n");
  EXPECT_EQ(bodyOf(first), pageA);
  EXPECT_EQ(cache.count(), 1u);

  // The stamp alone decides: with the same one, the kept page comes back
  // (the same bytes, not a copy), whatever the directory holds by now.
  touch("b");
  core::Reply second;
  writeListing(second, fd.get(), dir_, before, cache);
  EXPECT_EQ(*second.Header().Get("Content-Type"), "text/html; charset=utf-8");
  ASSERT_EQ(second.Pieces().size(), 1u);
  // The first reply is still alive and holds its page, so equal addresses cannot come from memory
  // that was freed and used again.
  EXPECT_EQ(second.Memory(second.Pieces()[0]).data(), first.Memory(first.Pieces()[0]).data());

  // Reading moves a handle's position on; a fresh one starts at the first entry again.
  core::UniqueFd again = openDir(dir_);
  core::Reply third;
  // Only the times differ from the earlier stamp, 1001 against 1000. That is enough to have the
  // directory read again and the old page replaced, so the count stays at one.
  writeListing(third, again.get(), dir_, stampOf(again.get(), core::FileTime{1001, 0}), cache);
  EXPECT_EQ(bodyOf(third), page("<a href=\"a\">a</a>\n<a href=\"b\">b</a>\n"));
  EXPECT_EQ(cache.count(), 1u);
}

TEST_F(ListingDir, PageOfADirectoryChangedWithinTheSecondIsNotKept) {
  touch("a");
  ListingCache cache(1 << 20);
  core::UniqueFd fd = openDir(dir_);
  struct stat st;
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  // The real times: creating "a" has just set both, so they are less than a second old. A further
  // change could still fall on the same timestamp and leave the stamp as it is, which is why such
  // a page is sent but not kept.
  const DirectoryStamp now{st.st_dev,
                           st.st_ino,
                           {st.st_mtim.tv_sec, st.st_mtim.tv_nsec},
                           {st.st_ctim.tv_sec, st.st_ctim.tv_nsec}};
  core::Reply reply;
  writeListing(reply, fd.get(), dir_, now, cache);
  EXPECT_EQ(bodyOf(reply), page("<a href=\"a\">a</a>\n"));
  EXPECT_EQ(cache.count(), 0u);
}

TEST_F(ListingDir, FailedReadIsNotKept) {
  touch("notes.txt");
  core::UniqueFd fd(::open((dir_ + "/notes.txt").c_str(), O_RDONLY | O_CLOEXEC));
  ListingCache cache(1 << 20);
  core::Reply reply;
  std::string err = captureStderr([&] {
    // The times are old enough for keeping, so only the failed read can be what leaves the cache
    // empty.
    writeListing(reply, fd.get(), "docs", stampOf(fd.get(), {1000, 0}), cache);
  });
  EXPECT_TRUE(isLogLine(err, "http: error reading directory: readdirent docs: not a directory"))
      << err;
  EXPECT_EQ(reply.Status(), 500);
  EXPECT_EQ(cache.count(), 0u);
}

}  // namespace
}  // namespace dovecote::responder
