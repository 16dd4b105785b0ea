/*
 * Checks the command-line scan from argument strings to one of two outcomes: the settings to run
 * with, or an exit with a status and the lines to print. The cases fall into accepted arguments,
 * usage errors with status 2, and help with status 0. Arguments are taken from left to right, so a
 * later value replaces an earlier one, while the first error or help request ends the scan.
 */
#include "dovecote/args.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dovecote {
namespace {

constexpr const char* kUsage =
    "usage: dovecote [-h] [-b ADDRESS] [-d DIRECTORY] [-p VERSION] [port]";
// Goes with the errors about an option that lacks its value; an unrecognised argument or a bad
// port prints the text without --cgi.
constexpr const char* kCgiUsage =
    "usage: dovecote [-h] [--cgi] [-b ADDRESS] [-d DIRECTORY] [-p VERSION] [port]";

// Each view borrows a string from args, so the callers pass arguments that outlive the outcome
// they inspect.
ScanOutcome scan(const std::vector<std::string>& args) {
  std::vector<std::string_view> views(args.begin(), args.end());
  return scanArgs(views);
}

struct SettingsCase {
  std::vector<std::string> args;
  Settings want;
};

TEST(ScanArgs, Settings) {
  const SettingsCase cases[] = {
      {{}, {"8000", "./", "0.0.0.0", "1.0"}},
      {{"8080"}, {"8080", "./", "0.0.0.0", "1.0"}},
      {{"8000", "9000"}, {"9000", "./", "0.0.0.0", "1.0"}},
      {{"-d", "/srv/my-site", "8080"}, {"8080", "/srv/my-site", "0.0.0.0", "1.0"}},
      {{"-d", "-b"}, {"8000", "-b", "0.0.0.0", "1.0"}},
      {{"-p", "2.0"}, {"8000", "./", "0.0.0.0", "2.0"}},
      {{"--protocol", "HTTP/1.1", "--bind", "::1", "--directory", "www"},
       {"8000", "www", "::1", "HTTP/1.1"}},
      {{"-b", ""}, {"8000", "./", "", "1.0"}},
      {{"-d", ""}, {"8000", "", "0.0.0.0", "1.0"}},
      {{"-b", "127.0.0.1", "-b", "[::1]"}, {"8000", "./", "[::1]", "1.0"}},
      // Any argument with the short name inside is the option.
      {{"--dir", "a", "-dx", "b"}, {"8000", "b", "0.0.0.0", "1.0"}},
      {{"--bind=127.0.0.1", "x"}, {"8000", "./", "x", "1.0"}},
      {{"x-p", "v"}, {"8000", "./", "0.0.0.0", "v"}},
      // "-p" is tested before "-d", "-b" and "-h".
      {{"-d-p", "v"}, {"8000", "./", "0.0.0.0", "v"}},
      {{"-b-d", "v"}, {"8000", "v", "0.0.0.0", "1.0"}},
      {{"-h-b", "v"}, {"8000", "./", "v", "1.0"}},
      // A value that looks like help is consumed, not examined.
      {{"-b", "-h", "81"}, {"81", "./", "-h", "1.0"}},
      {{"+80"}, {"+80", "./", "0.0.0.0", "1.0"}},
      {{"0080"}, {"0080", "./", "0.0.0.0", "1.0"}},
      {{"99999"}, {"99999", "./", "0.0.0.0", "1.0"}},
      {{"9223372036854775807"}, {"9223372036854775807", "./", "0.0.0.0", "1.0"}},
      {{"+0009223372036854775807"}, {"+0009223372036854775807", "./", "0.0.0.0", "1.0"}},
  };
  for (const SettingsCase& c : cases) {
    ScanOutcome got = scan(c.args);
    const Settings* s = std::get_if<Settings>(&got);
    // get_if gives null when the scan ended in an exit, so the test has to stop here before s is
    // read.
    ASSERT_NE(s, nullptr) << ::testing::PrintToString(c.args);
    EXPECT_EQ(s->port, c.want.port) << ::testing::PrintToString(c.args);
    EXPECT_EQ(s->path, c.want.path) << ::testing::PrintToString(c.args);
    EXPECT_EQ(s->address, c.want.address) << ::testing::PrintToString(c.args);
    EXPECT_EQ(s->protocolVer, c.want.protocolVer) << ::testing::PrintToString(c.args);
  }
}

struct ExitCase {
  std::vector<std::string> args;
  int status;
  std::vector<std::string> lines;
};

// Takes both names of the option as the message shows them, such as "-p/--protocol".
std::string missing(const char* option) {
  return std::string("dovecote: error: argument ") + option + ": expected one argument";
}
std::string unrecognised(const std::string& arg) {
  return "dovecote: error: unrecognized arguments: " + arg;
}
std::string invalidInt(const std::string& arg) {
  return "dovecote: error: argument port: invalid int value: '" + arg + "'";
}

TEST(ScanArgs, UsageErrors) {
  // "my-dir" contains "-d" and so counts as the directory option with its value missing, not as a
  // bad port. "-8080" starts with a dash but holds no option name, so it is unrecognised rather
  // than a negative number. The largest accepted port is 9223372036854775807; one more is reported
  // as an invalid int, with the argument quoted exactly as it came.
  const ExitCase cases[] = {
      {{"-p"}, 2, {kCgiUsage, missing("-p/--protocol")}},
      {{"-d"}, 2, {kCgiUsage, missing("-d/--directory")}},
      {{"-b"}, 2, {kCgiUsage, missing("-b/--bind")}},
      {{"--directory=www"}, 2, {kCgiUsage, missing("-d/--directory")}},
      {{"my-dir"}, 2, {kCgiUsage, missing("-d/--directory")}},
      {{"8080", "--bind"}, 2, {kCgiUsage, missing("-b/--bind")}},
      {{"-x"}, 2, {kUsage, unrecognised("-x")}},
      {{"-"}, 2, {kUsage, unrecognised("-")}},
      {{"--"}, 2, {kUsage, unrecognised("--")}},
      {{"-P"}, 2, {kUsage, unrecognised("-P")}},
      {{"--cgi"}, 2, {kUsage, unrecognised("--cgi")}},
      {{"-H"}, 2, {kUsage, unrecognised("-H")}},
      {{"-8080"}, 2, {kUsage, unrecognised("-8080")}},
      // The first error ends the scan: the later help is never seen.
      {{"-x", "-h"}, 2, {kUsage, unrecognised("-x")}},
      {{"80a", "-h"}, 2, {kUsage, invalidInt("80a")}},
      {{""}, 2, {kUsage, invalidInt("")}},
      {{"8 0"}, 2, {kUsage, invalidInt("8 0")}},
      {{" 80"}, 2, {kUsage, invalidInt(" 80")}},
      {{"1_000"}, 2, {kUsage, invalidInt("1_000")}},
      {{"+"}, 2, {kUsage, invalidInt("+")}},
      {{"++80"}, 2, {kUsage, invalidInt("++80")}},
      {{"0x50"}, 2, {kUsage, invalidInt("0x50")}},
      {{"9223372036854775808"}, 2, {kUsage, invalidInt("9223372036854775808")}},
      {{"99999999999999999999999"}, 2, {kUsage, invalidInt("99999999999999999999999")}},
      {{"\xd9\xa1"}, 2, {kUsage, invalidInt("\xd9\xa1")}},  // a non-ASCII digit
  };
  for (const ExitCase& c : cases) {
    ScanOutcome got = scan(c.args);
    const ScanExit* e = std::get_if<ScanExit>(&got);
    ASSERT_NE(e, nullptr) << ::testing::PrintToString(c.args);
    EXPECT_EQ(e->status, c.status) << ::testing::PrintToString(c.args);
    // Compares the whole list, so the usage line must come first and nothing may follow the error.
    EXPECT_EQ(e->lines, c.lines) << ::testing::PrintToString(c.args);
  }
}

TEST(ScanArgs, HelpPageByteForByte) {
  const std::vector<std::string> page = {
      "usage: dovecote [-h] [-b ADDRESS] [-d DIRECTORY] [-p VERSION] [port]",
      "",
      "positional arguments:",
      "  port                  bind to this port (default: 8000)",
      "",
      "options:",
      "  -h, --help            show this help message and exit",
      "  -b ADDRESS, --bind ADDRESS",
      "                        bind to this address (default: all interfaces)",
      "  -d DIRECTORY, --directory DIRECTORY",
      "                        serve this directory (default: current directory)",
      "  -p VERSION, --protocol VERSION",
      "                        conform to this HTTP version (default: HTTP/1.0)",
  };
  // "--he" and "x-hy" are help because "-h" stands somewhere inside them. In the last three cases
  // a bad port, an unknown option and an option without its value follow the help, and none of
  // them may turn status 0 into 2.
  const std::vector<std::string> helpArgs[] = {
      {"-h"},
      {"--help"},
      {"--he"},
      {"x-hy"},
      // Help ends the scan at once: nothing after it is examined.
      {"-b", "127.0.0.1", "-h", "8080"},
      {"-h", "80a"},
      {"-h", "-x"},
      {"-h", "-d"},
  };
  for (const auto& args : helpArgs) {
    ScanOutcome got = scan(args);
    const ScanExit* e = std::get_if<ScanExit>(&got);
    ASSERT_NE(e, nullptr) << ::testing::PrintToString(args);
    EXPECT_EQ(e->status, 0);
    EXPECT_EQ(e->lines, page) << ::testing::PrintToString(args);
  }
}

}  // namespace
}  // namespace dovecote
