/*
 * Checks the HTTP replies that Answer() gives for names on disk: files, index pages, directory
 * listings, redirects, conditional requests and errors. The Tree fixture makes a new temporary
 * directory the working directory, tests fill it through relative names, and answer() runs a Call
 * and copies the reply into an Answered to compare. Cases that need fewer rights or no free
 * descriptors run the same get() in a forked child, which sends status and body back over a pipe.
 * The working directory belongs to the whole process, so these tests cannot run side by side in
 * threads.
 */
#include "responder/file_responder.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/reply_body.hpp"

namespace dovecote::responder {
namespace {

using namespace std::string_literals;

constexpr std::string_view kHead =
    "<!doctype html>\n"
    "<meta name=\"viewport\" content=\"width=device-width\">\n"
    "<pre>\n";
constexpr std::string_view kTail = "</pre>\n";

// Listing bodies are compared whole, so an empty directory is page(""), the head directly followed
// by the tail.
std::string page(std::string_view lines) { return std::string(kHead).append(lines).append(kTail); }

struct Call {
  std::string path;
  std::string query;
  std::string prefix = "./";
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> fields;
};

struct Answered {
  int status = 0;
  std::vector<core::HeaderEntry> headers;
  std::string body;

  // Gives the first entry with exactly this key. An absent header is nullopt, which tests can tell
  // apart from an empty value.
  std::optional<std::string> header(std::string_view key) const {
    for (const auto& h : headers)
      if (h.key == key) return h.value;
    return std::nullopt;
  }
};

// What a client would receive: the status, the header set and the body, file
// ranges read back from their descriptors before the reply closes them.
Answered answer(const Call& call) {
  std::vector<core::Field> fields;
  for (const auto& [name, value] : call.fields) fields.push_back({name, value});
  core::Request request;
  request.method = call.method;
  request.path = call.path;
  request.rawQuery = call.query;
  request.fields = fields;
  // Plain joining with no separator added: "./" and "/docs/a.txt" give ".//docs/a.txt", and "www"
  // and "*" give "www*".
  std::string filePath = call.prefix + call.path;

  // The reply lives only inside this function, so what a test needs is copied out before it is
  // destroyed on return. EveryHandleIsClosedWithTheReply relies on that destruction.
  core::Reply reply;
  Answer(reply, request, filePath);
  Answered a;
  a.status = reply.Status();
  auto entries = reply.Header().Entries();
  a.headers.assign(entries.begin(), entries.end());
  // A negative length adds no entry, which is how a listing shows no Content-Length; a length of 0
  // is still recorded.
  if (reply.ContentLength() >= 0)
    a.headers.push_back({"Content-Length", std::to_string(reply.ContentLength())});
  a.body = tests::PieceBytes(reply);
  return a;
}

Answered get(std::string path, std::string query = "") {
  Call c;
  c.path = std::move(path);
  c.query = std::move(query);
  return answer(c);
}

int openDescriptors() {
  int n = 0;
  // The iterator's own descriptor is in the count too. It adds the same amount to every call, so
  // comparing two counts stays exact.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++n;
  return n;
}

// A tree in a fresh directory that the test runs in, so that relative
// prefixes name it.
class Tree : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/dovecote-tree-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // mkdtemp creates the directory with mode 0700. The chmod lets other users in, since the child
    // running as uid 65534 must still reach files here.
    root_ = tmpl;
    ::chmod(root_.c_str(), 0755);
    // Taken before the change of directory, so that TearDown can go back.
    saved_ = std::filesystem::current_path();
    std::filesystem::current_path(root_);
  }
  void TearDown() override {
    // Leave the tree before deleting it, or the process would be left in a directory that no
    // longer exists.
    std::filesystem::current_path(saved_);
    std::filesystem::remove_all(root_);
  }

  // A file whose content is its own name, unless given.
  static void file(const std::string& name, std::optional<std::string> content = std::nullopt) {
    std::filesystem::path p(name);
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // a request reads it.
    std::ofstream(name, std::ios::binary) << content.value_or(name);
  }
  static void dir(const std::string& name) { std::filesystem::create_directories(name); }
  static void link(const std::string& to, const std::string& name) {
    // The target is stored as given and need not exist, which lets tests make a link that points
    // to itself.
    ASSERT_EQ(::symlink(to.c_str(), name.c_str()), 0) << name;
  }
  // Call this after the entries of a directory are in place, because adding an entry updates the
  // directory's own time. With AT_SYMLINK_NOFOLLOW a link gets the time itself, not its target.
  static void mtime(const std::string& name, time_t sec) {
    struct timespec times[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, name.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
  }

  std::string root_;
  std::filesystem::path saved_;
};

// Each file holds its own name, so the body shows which file was picked.
TEST_F(Tree, MapsPrefixAndPathOntoTheTree) {
  for (const char* f : {"docs/a.txt", "docs/index.html", "a/b/c", "www/a", "www/index.html",
                        "index.html", "*", "www*", "abs/x.txt"})
    file(f);
  struct Row {
    std::string prefix, path, body;
  };
  const Row rows[] = {
      {"./", "/docs/a.txt", "docs/a.txt"},
      {"./", "/", "index.html"},
      {"./", "/docs/", "docs/index.html"},
      {"./", "/a/./b//c", "a/b/c"},
      {"www", "/a", "www/a"},
      {"www", "/", "www/index.html"},
      {root_ + "/abs", "/x.txt", "abs/x.txt"},
      {root_ + "/abs/", "/x.txt", "abs/x.txt"},
      {"./", "*", "*"},
      {"www", "*", "www*"},
      {"", root_ + "/abs/x.txt", "abs/x.txt"},
  };
  for (const Row& r : rows) {
    Call c;
    c.prefix = r.prefix;
    c.path = r.path;
    Answered a = answer(c);
    EXPECT_EQ(a.status, 200) << r.prefix << " " << r.path;
    EXPECT_EQ(a.body, r.body) << r.prefix << " " << r.path;
  }
  // The joined path is "./", yet the reply is a redirect, while "/" is served: the request path
  // decides, not the joined one.
  Call empty;
  empty.path = "";
  Answered a = answer(empty);
  EXPECT_EQ(a.status, 301);
  EXPECT_EQ(a.header("Location"), "./");
}

TEST_F(Tree, EmptyPrefixServesTheFileSystemRoot) {
  Call c;
  c.prefix = "";
  c.path = "/";
  Answered a = answer(c);
  EXPECT_EQ(a.status, 200);
  // The real root of the machine is listed and its other entries vary, so only the line for tmp is
  // looked for.
  EXPECT_NE(a.body.find("<a href=\"tmp/\">tmp/</a>\n"), std::string::npos);
}

TEST_F(Tree, Redirects) {
  dir("docs");
  dir("my docs");
  dir("a/b");
  for (const char* name :
       {"%41", "50%off", "q?dir", "hash#dir", "a:b", "a\\b", "tab\tdel\x7f", "x:%y", "caf\xc3\xa9"})
    dir(name);
  struct Row {
    std::string path, query, location;
  };
  // Locations are relative to the last segment: a client at "/a/b" resolves "b/" to "/a/b/". A
  // literal "%" must become "%25", or the directory "%41" would be asked for as "A". Spaces and
  // UTF-8 bytes stay as they are, and the raw query is passed on undecoded. A path ending in
  // "/index.html" goes to "./" even where nothing exists.
  const Row rows[] = {
      {"/docs", "", "docs/"},
      {"/docs", "sort=1", "docs/?sort=1"},
      {"/my docs", "", "my docs/"},
      {"/a/b", "", "b/"},
      // Bytes that would lead a client elsewhere are escaped; a ":" gets "./".
      {"/%41", "", "%2541/"},
      {"/50%off", "", "50%25off/"},
      {"/q?dir", "", "q%3Fdir/"},
      {"/q?dir", "x=1", "q%3Fdir/?x=1"},
      {"/hash#dir", "", "hash%23dir/"},
      {"/a:b", "", "./a:b/"},
      {"/a\\b", "", "a%5Cb/"},
      {"/tab\tdel\x7f", "", "tab%09del%7F/"},
      {"/x:%y", "", "./x:%25y/"},
      {"/caf\xc3\xa9", "", "caf\xc3\xa9/"},
      {"", "", "./"},
      {"", "q=%20", "./?q=%20"},
      {"/docs/index.html", "", "./"},
      {"/nowhere/index.html", "", "./"},
      {"/index.html", "x=1", "./?x=1"},
  };
  for (const Row& r : rows) {
    Answered a = get(r.path, r.query);
    EXPECT_EQ(a.status, 301) << r.path;
    EXPECT_EQ(a.header("Location"), r.location) << r.path;
    EXPECT_EQ(a.header("Content-Type"), std::nullopt) << r.path;
    EXPECT_EQ(a.body, "") << r.path;
  }
  // Only the exact lower-case name redirects; any other spelling is looked up like an ordinary
  // file.
  EXPECT_EQ(get("/docs/INDEX.HTML").status, 404);
}

TEST_F(Tree, RefusesParentSegmentsBeforeAnythingElse) {
  // Both targets exist, so a path that was resolved instead of refused would not end as a plain
  // 404. "/docs/../index.html" also ends in the name that redirects, which shows that the refusal
  // comes first.
  file("index.html");
  file("b");
  for (const char* path :
       {"/a/../b", "/..", "/../x", "/..\\x", "/a\\..\\b", "/docs/../index.html"}) {
    Answered a = get(path);
    EXPECT_EQ(a.status, 400) << path;
    EXPECT_EQ(a.body, "invalid URL path\n") << path;
    EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8") << path;
    EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff") << path;
  }
  // Dots are refused only as a whole ".." segment; inside a longer name they are ordinary
  // characters.
  file("a..b");
  file(".../x");
  EXPECT_EQ(get("/a..b").body, "a..b");
  EXPECT_EQ(get("/.../x").body, ".../x");
}

TEST_F(Tree, IndexEntryTakesThePlaceOfTheDirectory) {
  file("docs/index.html");
  file("inner/index.html/f");
  // The two times differ so that Last-Modified reveals which directory was listed: the inner
  // index.html, not its parent.
  mtime("inner/index.html", 1709647329);
  mtime("inner", 1000000000);
  dir("broken");
  link("index.html", "broken/index.html");  // a loop: it cannot be opened
  mtime("broken", 1000000000);

  Answered index = get("/docs/");
  EXPECT_EQ(index.body, "docs/index.html");
  EXPECT_EQ(index.header("Content-Type"), "text/html; charset=utf-8");  // typed as index.html

  Answered inner = get("/inner/");
  EXPECT_EQ(inner.status, 200);
  EXPECT_EQ(inner.body, page("<a href=\"f\">f</a>\n"));
  EXPECT_EQ(inner.header("Last-Modified"), "Tue, 05 Mar 2024 14:02:09 GMT");

  // An index entry that cannot be opened is passed over, and the directory itself is listed with
  // its own time.
  Answered broken = get("/broken/");
  EXPECT_EQ(broken.status, 200);
  EXPECT_EQ(broken.body, page("<a href=\"index.html\">index.html</a>\n"));
  EXPECT_EQ(broken.header("Last-Modified"), "Sun, 09 Sep 2001 01:46:40 GMT");
}

TEST_F(Tree, ListsAwkwardNamesByteForByte) {
  for (const char* f : {"a b&c<1>.txt", "what?.txt", "100%", "it's", "x:y", "*", "\xFF\xFEname"})
    file("awkward/"s + f, "x");
  dir("awkward/a:b/inside");
  // The literal is split because a hex escape takes every hex digit that follows, and "d" is one.
  dir("awkward/\xFF"
      "dir");
  link("a:b", "awkward/to-dir");
  mtime("awkward", 1709647329);

  Answered a = get("/awkward/");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(a.header("Last-Modified"), "Tue, 05 Mar 2024 14:02:09 GMT");
  EXPECT_EQ(a.header("Content-Length"), std::nullopt);
  // Entries are sorted by byte value, so "a b" (0x20) precedes "a:b" (0x3A). The href is
  // percent-encoded and then HTML-escaped, the text only HTML-escaped: an apostrophe is "%27" in
  // one and "&#39;" in the other.
  EXPECT_EQ(a.body, page("<a href=\"*\">*</a>\n"
                         "<a href=\"100%25\">100%</a>\n"
                         "<a href=\"a%20b&amp;c%3C1%3E.txt\">a b&amp;c&lt;1&gt;.txt</a>\n"
                         "<a href=\"./a:b/\">a:b/</a>\n"
                         "<a href=\"it%27s\">it&#39;s</a>\n"
                         "<a href=\"to-dir\">to-dir</a>\n"
                         "<a href=\"what%3F.txt\">what?.txt</a>\n"
                         "<a href=\"./x:y\">x:y</a>\n"
                         "<a href=\"%FFdir/\">\xFF"
                         "dir/</a>\n"
                         "<a href=\"%FF%FEname\">\xFF\xFEname</a>\n"));

  // Following the links as a browser would.
  Answered toDir = get("/awkward/to-dir");
  // A link to a directory is listed without a slash, so following it takes one redirect more than
  // a real directory does.
  EXPECT_EQ(toDir.status, 301);
  EXPECT_EQ(toDir.header("Location"), "to-dir/");
  EXPECT_EQ(get("/awkward/to-dir/").body, page("<a href=\"inside/\">inside/</a>\n"));
  EXPECT_EQ(get("/awkward/a:b/").body, page("<a href=\"inside/\">inside/</a>\n"));
  // Before the final slash a non-UTF-8 name is served; as the last element, below, it gives 500.
  EXPECT_EQ(get("/awkward/\xFF"
                "dir/")
                .body,
            page(""));
  EXPECT_EQ(get("/awkward/a b&c<1>.txt").body, "x");
  // A non-UTF-8 file name is listed but cannot be asked for.
  Answered bad = get("/awkward/\xFF\xFEname");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, "500 Internal Server Error\n");
}

TEST_F(Tree, ListingConditionals) {
  dir("d");
  mtime("d", 1709647329);
  dir("epoch");
  mtime("epoch", 0);
  const std::string date = "Tue, 05 Mar 2024 14:02:09 GMT";
  auto call = [](std::string method, std::string path, std::string ims) {
    Call c;
    c.method = std::move(method);
    c.path = std::move(path);
    // An empty date sends no If-Modified-Since at all.
    if (!ims.empty()) c.fields.push_back({"If-Modified-Since", ims});
    return answer(c);
  };

  for (const char* method : {"GET", "HEAD"}) {
    Answered a = call(method, "/d/", date);
    EXPECT_EQ(a.status, 304) << method;
    EXPECT_EQ(a.header("Last-Modified"), std::nullopt) << method;
    EXPECT_EQ(a.header("Content-Type"), std::nullopt) << method;
    EXPECT_EQ(a.body, "") << method;
  }
  // One second before the directory's time, so it counts as modified and the listing is sent in
  // full.
  Answered earlier = call("GET", "/d/", "Tue, 05 Mar 2024 14:02:08 GMT");
  EXPECT_EQ(earlier.status, 200);
  EXPECT_EQ(earlier.header("Last-Modified"), date);
  // The condition is ignored for POST and for a date that does not parse; DELETE carries none.
  for (Answered a :
       {call("POST", "/d/", date), call("GET", "/d/", "yesterday"), call("DELETE", "/d/", "")}) {
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, page(""));
  }
  // A time of 0 counts as unknown: no Last-Modified is sent, and even an equal date gives no 304.
  Answered epoch = call("GET", "/epoch/", "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(epoch.status, 200);
  EXPECT_EQ(epoch.header("Last-Modified"), std::nullopt);
}

TEST_F(Tree, FailuresBecomeTheirReplies) {
  file("notes.txt");
  file("docs/a.txt");
  link("loop", "loop");
  struct Row {
    std::string path;
    int status;
    std::string body;
  };
  // Rows with a NUL need the s suffix, since a plain literal would end at that byte when converted
  // to a string.
  const Row rows[] = {
      {"/missing.txt", 404, "404 page not found\n"},
      {"/nowhere/x", 404, "404 page not found\n"},
      {"/notes.txt/x", 404, "404 page not found\n"},  // through a regular file
      {"/notes.txt/x/y", 404, "404 page not found\n"},
      {"/notes.txt/", 200, "notes.txt"},
      {"/x\0y"s, 500, "500 Internal Server Error\n"},
      {"/\xFF", 500, "500 Internal Server Error\n"},
      {"/loop", 500, "500 Internal Server Error\n"},  // the walk cannot read its status
      // A NUL in the directory part must not cut the path short to "docs".
      {"/docs\0x/a.txt"s, 500, "500 Internal Server Error\n"},
  };
  for (const Row& r : rows) {
    Answered a = get(r.path);
    EXPECT_EQ(a.status, r.status) << r.path;
    EXPECT_EQ(a.body, r.body) << r.path;
    if (r.status != 200) {
      EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8") << r.path;
      EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff") << r.path;
    }
  }
  Call c;
  c.prefix = "nowhere";
  c.path = "/";
  EXPECT_EQ(answer(c).status, 404);
}

// The status and body of a request answered by a child process, once
// prepare has changed what the child may do.
std::pair<int, std::string> answerInChild(const std::string& path, bool (*prepare)()) {
  // The fork keeps the loss of rights or descriptors out of the test process. The child inherits
  // the working directory, so "./" still names the tree, and the pipe is opened before prepare can
  // make that impossible.
  int fds[2];
  if (::pipe(fds) != 0) return {-1, ""};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // _exit leaves without running the exit handlers or flushing the buffers copied from the
    // parent.
    if (!prepare()) ::_exit(2);
    Answered a = get(path);
    std::string out = std::to_string(a.status) + " " + a.body;
    ::_exit(::write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 3);
  }
  ::close(fds[1]);
  std::string got;
  char buf[256];
  // Reads to end of file, which comes only because the parent closed its own write end. Reading
  // before waitpid keeps a child with a long body from blocking on a full pipe.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(fds[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  // A status needs three digits and a space: "403 403 Forbidden\n" splits into 403 and "403
  // Forbidden\n". A failed prepare or short write gives -1, which matches no expected status.
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0 || got.size() < 4) return {-1, got};
  return {std::stoi(got.substr(0, 3)), got.substr(4)};
}

// Under the unprivileged uid and gid 65534.
std::pair<int, std::string> answerAsNobody(const std::string& path) {
  return answerInChild(path, [] {
    // The order matters: once the uid is given up, the process may no longer change its groups.
    // The calls need a privileged start; without one the result is -1.
    return ::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
           ::setresuid(65534, 65534, 65534) == 0;
  });
}

// With every descriptor the process may have in use.
std::pair<int, std::string> answerWithoutDescriptors(const std::string& path) {
  return answerInChild(path, [] {
    struct rlimit limit = {64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    // At most 64 descriptors fit and the pipe already holds one, so an open must fail within the
    // loop. Only EMFILE counts as success; the pipe stays usable for the answer.
    for (int i = 0; i < 64; ++i)
      if (::open("/dev/null", O_RDONLY) < 0) return errno == EMFILE;
    return false;
  });
}

TEST_F(Tree, PermissionRefusedIs403) {
  file("secret.txt");
  ::chmod("secret.txt", 0600);
  file("open.txt");
  ::chmod("open.txt", 0644);
  EXPECT_EQ(answerAsNobody("/secret.txt"), std::make_pair(403, "403 Forbidden\n"s));
  EXPECT_EQ(answerAsNobody("/open.txt"), std::make_pair(200, "open.txt"s));
  EXPECT_EQ(answerAsNobody("/missing.txt"), std::make_pair(404, "404 page not found\n"s));
}

// The open fails for lack of a descriptor whatever the path is: that failure
// stands, even where the path runs through an existing regular file.
TEST_F(Tree, OutOfDescriptorsIs500NotNotFound) {
  file("notes.txt");
  file("docs/a.txt");
  const std::pair<int, std::string> internal = {500, "500 Internal Server Error\n"};
  for (const char* path : {"/notes.txt", "/docs/a.txt", "/notes.txt/x", "/docs/", "/missing.txt"})
    EXPECT_EQ(answerWithoutDescriptors(path), internal) << path;
  // The limit was set in the children alone, so the parent can still open files.
  EXPECT_EQ(get("/notes.txt").status, 200);
}

TEST_F(Tree, EveryHandleIsClosedWithTheReply) {
  file("docs/index.html");
  file("inner/index.html/f");
  file("notes.txt");
  dir("list");
  // Counted after the tree is built, so only the requests can change the number. They cover an
  // index file, an index directory, a plain file, a listing, a redirect and a failure.
  int before = openDescriptors();
  for (const char* path : {"/docs/", "/inner/", "/notes.txt", "/list/", "/list", "/missing"})
    get(path);
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(Tree, NamedPipeWithoutWriterNeverWaits) {
  // An open that waited for a writer would hang here. The pipe cannot be
  // moved back to its start after sniffing, so only a name whose extension
  // gives the type is answered, with its size 0.
  ASSERT_EQ(::mkfifo("pipe", 0644), 0);
  ASSERT_EQ(::mkfifo("pipe.html", 0644), 0);
  Answered untyped = get("/pipe");
  EXPECT_EQ(untyped.status, 500);
  EXPECT_EQ(untyped.body, "seeker can't seek\n");
  Answered typed = get("/pipe.html");
  EXPECT_EQ(typed.status, 200);
  EXPECT_EQ(typed.header("Content-Length"), "0");
  EXPECT_EQ(typed.body, "");
}

}  // namespace
}  // namespace dovecote::responder
