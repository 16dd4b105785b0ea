/*
 * Checks how a content type is found, by the extension of a name and by the first bytes of the
 * content. The small steps come first: cutting out the extension, lower-casing it, and validating
 * a type string. Then come tables filled from single lines and from files on disk, where an empty
 * answer means that the extension is unknown. The cases of these tests each get a fresh table,
 * because added rows would change later lookups. Beyond plain results, the tests count allocations
 * during lookups and let several threads ask for the process's table at once.
 */
#include "responder/content_types.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "responder/case_mapping.hpp"
#include "responder/line_splitter.hpp"
#include "responder/media_type.hpp"
#include "responder/type_table.hpp"
#include "support/counting_new.hpp"

namespace dovecote::responder {
namespace {

using namespace std::string_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
// Detection falls back to this when no signature fits and the bytes do not look like text.
constexpr std::string_view kBinary = "application/octet-stream";

// `prefix` and then `n` copies of `c`. Built by appending, because GCC 12 at
// -O3 warns falsely (-Wrestrict) when a literal is put in front of a
// temporary string with operator+.
std::string withRun(std::string_view prefix, size_t n, char c) {
  std::string s(prefix);
  s.append(n, c);
  return s;
}

TEST(ExtensionOf, TakesFromTheLastDot) {
  // The result keeps its dot and its case. A name that starts with its only dot is an extension as
  // a whole, and a slash has no special meaning, so "a.b/c" gives ".b/c".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"archive.tar.gz", ".gz"},
      {"photo.JPG", ".JPG"},
      {".profile", ".profile"},
      {"name.", "."},
      {"README", ""},
      {"", ""},
      {"a.b/c", ".b/c"},
  };
  for (auto [name, want] : cases) EXPECT_EQ(extensionOf(name), want) << name;
}

TEST(LowerCase, AsciiAndUnicodeLettersInvalidBytesStay) {
  const std::pair<std::string, std::string> cases[] = {
      {"ABC.xyz-09", "abc.xyz-09"},
      {"ÀÉÎÕÜÞ×", "àéîõüþ×"},        // Latin-1; the multiplication sign has no case
      {"ĀĞİĲŁŸŽſ", "āğiĳłÿžſ"},      // Latin Extended-A, U+0130 becomes plain i
      {"ǄǅǍȘ", "ǆǆǎș"},              // Latin Extended-B
      {"ΑΒΓΣΆΏϴ", "αβγσάώθ"},        // Greek
      {"ЁЖЯѢҐӀӐ", "ёжяѣґӏӑ"},        // Cyrillic
      {"ԱՖ", "աֆ"},                  // Armenian
      {"ẞḀỸ", "ßḁỹ"},                // Latin Extended Additional; ẞ shrinks
      {"\u212A\u2126Ａ𐐀", "kωａ𐐨"},  // Kelvin sign, ohm sign, fullwidth, Deseret
      {"ß", "ß"},
      {"A\xFF\x42", "a\xFF\x62"},        // a stray byte between A and B
      {"\xC3", "\xC3"},                  // cut short
      {"\xC3\x80\xC3", "\xC3\xA0\xC3"},  // a good letter, then a cut one
      {"\xC1\x81", "\xC1\x81"},          // overlong forms of 'A'
      {"\xE0\x81\x81", "\xE0\x81\x81"},
      {"\xF0\x80\x81\x81", "\xF0\x80\x81\x81"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(lowerCased(in), want) << in;
    // Lower-casing its own result must change nothing, also where a letter became shorter or stray
    // bytes were kept.
    EXPECT_EQ(lowerCased(want), want) << "twice: " << in;
  }
}

TEST(LowerCase, ReportsAResultThatDoesNotFit) {
  char out[3];
  EXPECT_EQ(lowerCaseInto("ABC", out), 3u);
  // The output has no terminating zero, so the view needs the returned length.
  EXPECT_EQ(std::string_view(out, 3), "abc");
  EXPECT_EQ(lowerCaseInto("ABCD", out), std::string_view::npos);
  // The room is counted in bytes, not letters: "AБ" becomes 1 + 2 = 3 bytes and fits, while "ББ"
  // needs 4.
  EXPECT_EQ(lowerCaseInto("AБ", out), 3u);
  EXPECT_EQ(lowerCaseInto("ББ", out), std::string_view::npos);
}

TEST(NormalizedType, ValidatesAndGivesTextACharset) {
  // An empty result marks an invalid type. Other valid types come back as written, even with a
  // bare semicolon at the end, and so does a text type that names its charset. A text type without
  // one is rebuilt: names in lower case, one space after each semicolon, and the charset added
  // last. The semicolon inside the quotes of "x; y" is part of the value and does not split it.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"image/png", "image/png"},
      {"IMAGE/PNG", "IMAGE/PNG"},  // stored as written
      {"application", "application"},
      {"image/png;", "image/png;"},
      {"image/png; a=b", "image/png; a=b"},
      {"text/x-c", "text/x-c; charset=utf-8"},
      {"text/X-C", "text/x-c; charset=utf-8"},
      {"text/plain;", "text/plain; charset=utf-8"},
      {"text/html; charset=iso-8859-1", "text/html; charset=iso-8859-1"},
      {"text/html;CHARSET=\"latin1\"", "text/html;CHARSET=\"latin1\""},
      {"text/plain; Format=flowed", "text/plain; format=flowed; charset=utf-8"},
      {"text/plain;a=\"x; y\" ;b=c", "text/plain; a=\"x; y\"; b=c; charset=utf-8"},
      {"Text/plain", "Text/plain"},  // only lower-case "text/" counts
      {"", ""},
      {"image/", ""},
      {"/png", ""},
      {"image/png/x", ""},
      {"image png", ""},
      {" image/png", ""},
      {"image/png junk", ""},
      {"text/plain; charset", ""},
      {"text/plain; charset=", ""},
      {"text/plain; =utf-8", ""},
      {"text/plain; a=\"open", ""},
      {"text/pl@in", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(normalizedType(in), want) << in;
}

// The wanted type is only a view, so it has to refer to a literal or one of the constants above.
// Empty means that no type may be found.
struct Lookup {
  std::string extension;
  std::string_view want;
};

void expectLookups(const TypeTable& table, const std::vector<Lookup>& lookups,
                   const std::string& context) {
  for (const Lookup& l : lookups) {
    // Goes on after a mismatch, so the context and the extension in the message are what tells the
    // cases apart.
    EXPECT_EQ(table.lookup(l.extension), l.want) << context << " / " << l.extension;
  }
}

TEST(TypeTable, BuiltInRowsThroughBothMaps) {
  TypeTable table;
  // ".HTML" and ".Htm" are found through their lower-case form. The dot is part of the key, so
  // "html" finds nothing, and ".txt" has no built-in row.
  expectLookups(table,
                {{".html", kHtml},
                 {".HTML", kHtml},
                 {".Htm", kHtml},
                 {".JPG", "image/jpeg"},
                 {".jpeg", "image/jpeg"},
                 {".css", "text/css; charset=utf-8"},
                 {".MJS", "text/javascript; charset=utf-8"},
                 {".wasm", "application/wasm"},
                 {".svg", "image/svg+xml"},
                 {".txt", ""},
                 {"", ""},
                 {".", ""},
                 {"html", ""}},
                "built-in");
}

// One table is filled with the lines in order and then asked for the extensions; the name only
// labels failures.
struct LineCase {
  const char* name;
  std::vector<std::string> lines;
  std::vector<Lookup> lookups;
};

TEST(TypeTable, GlobLines) {
  // A glob line never replaces a key that is already there. "*.JPG" takes the free key ".JPG", but
  // ".jpg" is built in, so ".Jpg", which falls back to lower case, is still image/jpeg. "*.Foo"
  // claims ".Foo" and ".foo" alike, and the second one answers for ".FOO". A line with an invalid
  // type leaves its key free for a later line. The glob must be "*." followed by plain characters,
  // so "*d", "*." and "*.g*" add nothing.
  const LineCase cases[] = {
      {"txt", {"50:text/plain:*.txt"}, {{".txt", kText}, {".TXT", kText}}},
      {"built-in stays", {"50:text/css:*.html"}, {{".html", kHtml}}},
      {"built-in lower key stays",
       {"50:image/x-up:*.JPG"},
       {{".JPG", "image/x-up"}, {".Jpg", "image/jpeg"}, {".jpg", "image/jpeg"}}},
      {"glob characters",
       {"50:text/x-foo:*.[ch]", "50:a/b:*.f?o", "50:a/b:*.g*"},
       {{".[ch]", ""}, {".c", ""}, {".f?o", ""}, {".g*", ""}}},
      {"first line wins", {"50:image/x-a:*.dup", "40:image/x-b:*.dup"}, {{".dup", "image/x-a"}}},
      {"invalid type claims nothing",
       {"50:bad type:*.bad", "40:image/x-ok:*.bad"},
       {{".bad", "image/x-ok"}}},
      {"further fields ignored", {"50:image/x-f:*.foo:cs:more"}, {{".foo", "image/x-f"}}},
      {"lower-case key", {"50:image/x-a:*.Foo"}, {{".Foo", "image/x-a"}, {".FOO", "image/x-a"}}},
      {"text charset", {"50:text/X-Src:*.src"}, {{".src", "text/x-src; charset=utf-8"}}},
      {"not used",
       {"# 50:image/x:*.a", "#50:image/x:*.b", ":image/x:*.c", "50:image/x", "50:image/x:*d",
        "50:image/x:*.", "50:image/x:e.*", "50:image/x:.f", "", ":::"},
       {{".a", ""},
        {".b", ""},
        {".c", ""},
        {".d", ""},
        {"d", ""},
        {".", ""},
        {".*", ""},
        {".f", ""}}},
  };
  for (const LineCase& c : cases) {
    TypeTable table;
    for (const std::string& line : c.lines) table.addGlobLine(line);
    expectLookups(table, c.lookups, c.name);
  }
}

TEST(TypeTable, TypeLines) {
  // Here the later line wins, over built-in rows too, which is the reverse of glob lines.
  // Extensions are written without their dot. A word that starts with "#" ends the line: of "a1 a2
  // #a3 a4" only the first two count. In the last case 254 letters and the dot make a key of 255
  // bytes, which is kept, while 255 letters make 256, which is not.
  const LineCase cases[] = {
      {"c sources",
       {"text/x-c c cc h"},
       {{".c", "text/x-c; charset=utf-8"},
        {".cc", "text/x-c; charset=utf-8"},
        {".h", "text/x-c; charset=utf-8"}}},
      {"built-in replaced",
       {"image/x-foo jpg"},
       {{".jpg", "image/x-foo"}, {".JPG", "image/x-foo"}}},
      {"later line wins",
       {"image/x-a dup one", "image/x-b dup"},
       {{".dup", "image/x-b"}, {".one", "image/x-a"}}},
      {"white space runs and comments",
       {"  image/x-a\ta1  \v a2 #a3 a4", "image/x-b #b1", "#image/x-c c1", "# image/x-d d1"},
       {{".a1", "image/x-a"},
        {".a2", "image/x-a"},
        {".a3", ""},
        {".a4", ""},
        {".#a3", ""},
        {".b1", ""},
        {".c1", ""},
        {".d1", ""}}},
      {"invalid type", {"bad/type/x foo", "text/ bar"}, {{".foo", ""}, {".bar", ""}}},
      {"unicode keys",
       {"application/x-cyr ДОК", "application/x-gr ΣΧΈΔΙΟ"},
       {{".ДОК", "application/x-cyr"},
        {".док", "application/x-cyr"},
        {".Док", "application/x-cyr"},
        {".σχέδιο", "application/x-gr"},
        {".Σχέδιο", "application/x-gr"}}},
      {"keys as long as a file name",
       {withRun("image/x-long ", 254, 'L'), withRun("image/x-longer ", 255, 'M')},
       {{withRun(".", 254, 'L'), "image/x-long"},
        {withRun(".", 254, 'l'), "image/x-long"},
        {withRun(".", 255, 'M'), ""}}},
  };
  for (const LineCase& c : cases) {
    TypeTable table;
    for (const std::string& line : c.lines) table.addTypeLine(line);
    expectLookups(table, c.lookups, c.name);
  }
}

// A scratch directory for fixture files, removed with its contents.
class TempDir {
 public:
  TempDir() {
    // mkdtemp fills in the name inside this string, so path_ can only be set from it after the
    // call.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "dovecote-types-XXXXXX").string();
    // The fatal assertions of the test library return from the function, which a constructor does
    // not allow, so the failure is only recorded.
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string write(const std::string& name, const std::string& content) const {
    std::string file = (path_ / name).string();
    // The stream is a temporary and closes at the end of the statement, so the whole content is in
    // the file before its path is handed out.
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }
  std::string path(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Lists which files exist and in what order the table is told to try them. A name listed there but
// missing from the map stands for a file that cannot be opened.
struct FileCase {
  const char* name;
  std::map<std::string, std::string> files;  // name -> content; others do not exist
  std::vector<std::string> globFiles;
  std::vector<std::string> typeFiles;
  std::vector<Lookup> lookups;
};

TypeTable tableFrom(const TempDir& dir, const FileCase& c) {
  for (const auto& [name, content] : c.files) dir.write(name, content);
  std::vector<std::string> globs, types;
  // "." becomes the directory itself, which opens like a file but fails when it is read.
  for (const std::string& n : c.globFiles) globs.push_back(n == "." ? dir.path("") : dir.path(n));
  for (const std::string& n : c.typeFiles) types.push_back(dir.path(n));
  // The views are made only after both vectors are full, since growth could move the strings they
  // point to. The strings live until fromFiles has returned.
  std::vector<std::string_view> globViews(globs.begin(), globs.end());
  std::vector<std::string_view> typeViews(types.begin(), types.end());
  return TypeTable::fromFiles(globViews, typeViews);
}

// Makes a line of exactly `length` bytes, line feed included, with one extension near the start
// and one at the very end, so finding "b" shows that the line was read to its end. The 3 stands
// for " b" and the line feed. The length must leave room for them, or the unsigned subtraction
// wraps.
std::string longTypeLine(std::string_view type, size_t length) {
  std::string line = std::string(type) + " a";
  line += std::string(length - line.size() - 3, ' ');
  return line + " b\n";
}

TEST(TypeTable, FilePrecedence) {
  // The ".t" row can come only from a type file, so looking it up tells whether the type files
  // were read at all.
  const std::string types = "text/plain txt\nimage/x-t t\n";
  // The first glob file that opens settles the matter: later glob files and all type files are
  // left alone, even if it is empty or its reading fails. Only when none opens are the type files
  // read, every one that exists and in order, so ".dup" from t3 replaces the one from t1. A line
  // may have 65536 bytes with its line feed; at 65537 it is dropped whole, and reading goes on
  // with the next line.
  const FileCase cases[] = {
      {"no files", {}, {"g1", "g2"}, {"t1", "t2"}, {{".txt", ""}, {".html", kHtml}}},
      {"empty glob file stops the search",
       {{"g1", ""}, {"t1", types}},
       {"g1", "g2"},
       {"t1"},
       {{".txt", ""}, {".t", ""}}},
      {"only the first glob file that opens",
       {{"g2", "50:image/x-2:*.two\n"}, {"g3", "50:image/x-3:*.three\n"}, {"t1", types}},
       {"g1", "g2", "g3"},
       {"t1"},
       {{".two", "image/x-2"}, {".three", ""}, {".t", ""}}},
      {"a glob file that fails while read still ends the search",
       {{"t1", types}},
       {"."},
       {"t1"},
       {{".t", ""}}},
      {"type files when no glob file opens",
       {{"t1", "image/x-1 dup one\ntext/x-c c cc h\nimage/x-foo jpg\napplication/x-foo\n"},
        {"t3", "image/x-3 dup\n"}},
       {"g1", "g2"},
       {"t1", "t2", "t3"},
       {{".dup", "image/x-3"},
        {".one", "image/x-1"},
        {".h", "text/x-c; charset=utf-8"},
        {".jpg", "image/x-foo"},
        {".png", "image/png"}}},
      {"CR LF endings and a last line without LF",
       {{"g1", "50:image/x-crlf:*.crlf\r\n50:image/x-last:*.last"}},
       {"g1"},
       {},
       {{".crlf", "image/x-crlf"}, {".last", "image/x-last"}}},
      {"lines up to 65536 bytes with their LF; a longer one is skipped",
       {{"t1", longTypeLine("image/x-fits", 65536) + longTypeLine("image/x-long", 65537) +
                   "image/x-after c\n"}},
       {},
       {"t1"},
       {{".a", "image/x-fits"}, {".b", "image/x-fits"}, {".c", "image/x-after"}}},
  };
  for (const FileCase& c : cases) {
    TempDir dir;
    expectLookups(tableFrom(dir, c), c.lookups, c.name);
  }
}

TEST(LineSplitter, PiecesOfAnySizeGiveTheSameLines) {
  // The run of y is 65535 bytes, 65536 with its line feed, and just fits. The runs of x and z are
  // too long and are missing from the wanted lines, while the lines after them still arrive. The
  // last line has no line feed but loses its carriage return.
  std::string input = "one\r\ntwo\n\n" + std::string(70000, 'x') + "\nthree\r\n" +
                      std::string(65535, 'y') + "\n" + std::string(65536, 'z') + "\nfour\r";
  const std::vector<std::string> want = {"one", "two", "", "three", std::string(65535, 'y'),
                                         "four"};
  // A piece of one byte parts every CR from its LF and spreads long lines over thousands of calls;
  // the last size feeds the input at once.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{65536}, input.size()}) {
    std::vector<std::string> got;
    // The line is only lent to the callback, so it is copied into a string to be compared later.
    LineSplitter splitter([&](std::string_view line) { got.emplace_back(line); });
    for (size_t i = 0; i < input.size(); i += piece) {
      splitter.feed(std::string_view(input).substr(i, piece));
    }
    // "four" has no line feed, so only this call can tell the splitter that the line is complete.
    splitter.finish();
    EXPECT_EQ(got, want) << "pieces of " << piece;
  }
}

TEST(TypeTable, LookupsAllocateNothing) {
  TypeTable table;
  table.addTypeLine("application/x-cyr ДОК");
  // Far longer than the longest key, so the lookup must give up without reaching for the heap. It
  // is built here to keep its own allocation out of the count.
  const std::string longExtension = withRun(".", 600, 'X');
  ASSERT_FALSE(typeByExtension(".png").empty());  // builds the process's table
  long before = tests::allocations.load();
  size_t found = 0;
  for (int i = 0; i < 100; ++i) {
    for (std::string_view e : {".html", ".HTML", ".Док", ".nothing", ".ÄÖ", ".", ""}) {
      found += !table.lookup(e).empty();
      found += !typeByExtension(e).empty();
    }
    found += !table.lookup(longExtension).empty();
  }
  EXPECT_EQ(tests::allocations.load() - before, 0);
  // In each round the local table knows ".html", ".HTML" and ".Док", and the process's table knows
  // the first two, which makes 5. The bound is a minimum because the process's table may know
  // more.
  EXPECT_GE(found, 100u * 5);
}

TEST(TypeByExtension, ConcurrentFirstCallsShareOneTable) {
  constexpr int kThreads = 8;
  std::vector<std::string_view> results(kThreads);
  {
    // The braces around this vector end the threads' lives: jthread joins when destroyed, so every
    // result is written before the checks.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // Each thread writes only its own slot of a vector that was sized beforehand, so no lock is
      // needed.
      threads.emplace_back([&results, i] { results[i] = typeByExtension(".css"); });
    }
  }
  for (std::string_view r : results) {
    EXPECT_FALSE(r.empty());
    // Compares addresses and not text, because tables built separately could still give equal
    // text.
    EXPECT_EQ(r.data(), results[0].data());
  }
}

// Builds the start of an MP4 file: four bytes of box size, high byte first, then "ftyp", then the
// brands from offset 8 on.
std::string mp4(std::string_view boxSize, std::string_view brands) {
  return std::string(boxSize) + "ftyp" + std::string(brands);
}

TEST(DetectContentType, SignaturesInOrder) {
  // The s suffix keeps the zero bytes, at which a plain literal would be cut when it becomes a
  // string. Some literals are split, as in "\x10" before "AIFF", because a hex escape would take
  // the A as one more digit. The order of the rows shows where two could apply: "<p>" followed by
  // a binary byte is HTML, as tags are tried before the text check. That check accepts the escape
  // byte 0x1B but not 0x0B, 0x1C or zero.
  const std::pair<std::string, std::string_view> cases[] = {
      // tag: after white space, either case, then a space or ">"
      {"    <html>", kHtml},
      {"<!doctype html><p>", kHtml},
      {"<!DOCTYPE HTML PUBLIC", kHtml},
      {"\t\r\n\f <HeAd>", kHtml},
      {"<script src=x>", kHtml},
      {"<iframe>", kHtml},
      {"<h1>T</h1>", kHtml},
      {"<div>", kHtml},
      {"<font>", kHtml},
      {"<table>", kHtml},
      {"<a href=x>", kHtml},
      {"<style>", kHtml},
      {"<title>", kHtml},
      {"<b>", kHtml},
      {"<body>", kHtml},
      {"<br>", kHtml},
      {"<p>\x01", kHtml},  // before the text row, so binary bytes do not matter
      {"<!-->", kHtml},
      {"<htmlx>", kText},
      {"<p", kText},  // needs the byte after the tag
      {"<p/>", kText},
      // masked after white space, case-sensitive
      {" \n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"<?XML", kText},
      // prefix: from the first byte, white space included
      {"%PDF-1.7\n\x01", "application/pdf"},
      {" %PDF-1.7", kText},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFF\x01\x01"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFE\x01\x01"s, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF\x01"s, kText},
      {"\0\0\x01\0"s, "image/x-icon"},
      {"\0\0\x02\0"s, "image/x-icon"},
      {"BM\x01", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a\x01", "image/gif"},
      {"GIF88a\x01", kBinary},
      {"RIFF\x01\x02\x03\x04WEBPVP8 "s, "image/webp"},
      {"\x89PNG\r\n\x1A\n\0"s, "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"FORM\0\0\0\x10"
       "AIFF"s,
       "audio/aiff"},
      {"ID3\x04", "audio/mpeg"},
      {"OggS\0\x02"s, "application/ogg"},
      {"MThd\0\0\0\x06\0\x01"s, "audio/midi"},
      {"RIFF\xFF\xFF\xFF\xFF"
       "AVI LIST"s,
       "video/avi"},
      {"RIFF\0\0\0\0WAVEfmt "s, "audio/wave"},
      {mp4("\0\0\0\x18"s, "mp42\0\0\0\0isomavc1"s), "video/mp4"},
      {"\x1A\x45\xDF\xA3\x01", "video/webm"},
      {std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
      {std::string(34, '\x01') + "LPxx", "application/vnd.ms-fontobject"},
      {"\0\x01\0\0\0"s, "font/ttf"},
      {"OTTO\0"s, "font/otf"},
      {"ttcf\0"s, "font/collection"},
      {"wOFF\0"s, "font/woff"},
      {"wOF2\0"s, "font/woff2"},
      {"\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"PK\x03\x04\x14\0"s, "application/zip"},
      {"Rar!\x1A\x07\0\x01"s, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\0"s, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x02\0"s, kBinary},
      {"\0asm\x01\0\0\0"s, "application/wasm"},
      // text
      {"", kText},
      {" \t\r\n\f", kText},
      {"plain \x1B[1m\x7F\x0C text\n", kText},
      {"notes\0"s, kBinary},
      {"\x01", kBinary},
      {"\x0B", kBinary},
      {"\x1C", kBinary},
  };
  for (const auto& [data, want] : cases) {
    EXPECT_EQ(DetectContentType(data), want) << testing::PrintToString(data);
  }
}

TEST(DetectContentType, MaskedRowsNeedTheirFullLength) {
  // A signature that is cut short does not count, and the remaining bytes are judged as text or
  // binary. The webp row needs 14 bytes, "RIFF", four of any value and "WEBPVP", and the case here
  // has 13. With 33 bytes in front, "LP" sits at 33 instead of 34.
  const std::pair<std::string, std::string_view> cases[] = {
      {"\xFE\xFF\x01"s, kBinary},                 // row 21 needs 4 bytes
      {"\xFF\xFE\x01"s, kBinary},                 // row 22
      {"\xEF\xBB\xBF"s, kText},                   // not row 23, but plain text
      {"RIFF\0\0\0\0WEBPV"s, kBinary},            // one byte short of the webp row
      {std::string(33, '\x01') + "LP", kBinary},  // "LP" must sit at 34
  };
  for (const auto& [data, want] : cases) {
    EXPECT_EQ(DetectContentType(data), want) << testing::PrintToString(data);
  }
}

TEST(DetectContentType, Mp4Rule) {
  // Brands stand every 4 bytes from offset 8, except at 12. In the first case the size 0x18 is 24,
  // the data is 24 bytes long, and "mp41" is found at 16. With size 0x10 the box ends at 16, so
  // the same brand there is outside it. The last box is 0x204 = 516 bytes and the data is as long,
  // but only 512 bytes are looked at, so the box counts as running past the end.
  const std::pair<std::string, std::string_view> cases[] = {
      {mp4("\0\0\0\x18"s, "isom\0\0\0\0mp41avc1"s), "video/mp4"},  // brand at 16
      {mp4("\0\0\0\x18"s, "isommp42avc1iso2"s), kBinary},          // 12 is the minor version
      {mp4("\0\0\0\x17"s, "mp42\0\0\0\0isomavc"s), kBinary},       // box size not a multiple of 4
      {mp4("\0\0\0\x1C"s, "mp42\0\0\0\0isomavc1"s), kBinary},      // box size beyond the data
      {mp4("\0\0\0\x10"s, "isom\0\0\0\0mp41"s), kBinary},          // brand beyond the box
      {mp4("\0\0\0\x0C"s, "mp41"s), "video/mp4"},                  // the smallest box
      {"\0\0\0\x08"
       "ftypmp4"s,
       kBinary},                                                         // shorter than 12
      {mp4("\0\0\x02\x04"s, "mp41" + std::string(504, '\0')), kBinary},  // box past 512
  };
  for (const auto& [data, want] : cases) {
    EXPECT_EQ(DetectContentType(data), want) << testing::PrintToString(data);
  }
}

TEST(DetectContentType, OnlyTheFirst512BytesCount) {
  // The zero byte is number 513 in the first case and goes unseen; in the second it is number 512
  // and makes the data binary. With 506 spaces the six bytes of "<html>" end exactly at 512.
  const std::pair<std::string, std::string_view> cases[] = {
      {std::string(512, 'a') + '\0', kText},
      {std::string(511, 'a') + '\0', kBinary},
      {std::string(506, ' ') + "<html>", kHtml},
      {std::string(507, ' ') + "<html>", kText},  // the ">" is byte 513
      {std::string(512, ' ') + "<html>", kText},
  };
  for (const auto& [data, want] : cases) {
    // Prints the length instead of the data, since these inputs are long runs of one character and
    // differ mainly in size.
    EXPECT_EQ(DetectContentType(data), want) << "length " << data.size();
  }
}

}  // namespace
}  // namespace dovecote::responder
