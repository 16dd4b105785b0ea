/*
 * Checks how the listen backlog follows from the content of a settings file and the kernel
 * release. BacklogFrom takes both as arguments, so its tables do not depend on the machine, while
 * ReadBacklog is tried on real paths. Content that gives no usable number falls back to 128.
 */
#include "transport/backlog.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

namespace dovecote::transport {
namespace {

struct BacklogCase {
  const char* content;  // null: no file
  int modern;           // on a 6.1 kernel
  int old;              // on a 4.0 kernel
};

TEST(Backlog, FollowsTheFirstFieldOfTheFile) {
  // Digits count up to the first other character, so "4096abc" is 4096. The field must be on the
  // first line: "\n4096" gives 128. 16777214 is still taken as it is, while 16777215 already falls
  // back instead of being cut down.
  constexpr BacklogCase cases[] = {
      {"4096\n", 4096, 4096},
      {"  \t4096 1 2\nignored\n", 4096, 4096},
      {"\r300", 300, 300},
      {"4096abc", 4096, 4096},
      {"65535", 65535, 65535},
      {"65536", 65536, 65535},
      {"16777214", 16777214, 65535},
      {"16777215", 128, 128},
      {"99999999999999999999999", 128, 128},
      {"0", 128, 128},
      {"-5", 128, 128},
      {"abc", 128, 128},
      {"", 128, 128},
      {"\n4096", 128, 128},
      {nullptr, 128, 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(no file)");
    std::string content = c.content ? c.content : "";
    // A null pointer stands for a file that could not be read, as opposed to an empty one.
    const std::string* file = c.content ? &content : nullptr;
    EXPECT_EQ(BacklogFrom(file, "6.1.0-18-amd64"), c.modern);
    EXPECT_EQ(BacklogFrom(file, "4.0.9"), c.old);
  }
}

TEST(Backlog, CapsLargeNumbersBeforeKernel41) {
  const std::string big = "100000";
  // Major and minor are compared as numbers, so 10.0 is newer than 4.1. A release without a minor
  // number, or an empty one, gets the old limit.
  constexpr std::pair<std::string_view, int> cases[] = {
      {"4.1.0", 100000}, {"4.1", 100000},   {"10.0.3", 100000}, {"5.15.0-generic", 100000},
      {"4.0.9", 65535},  {"3.19.0", 65535}, {"4", 65535},       {"", 65535},
  };
  for (auto [release, backlog] : cases) EXPECT_EQ(BacklogFrom(&big, release), backlog) << release;
}

TEST(Backlog, ReadsTheFileItIsGiven) {
  // The process id keeps test runs at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("backlog-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the content is in the file before
  // it is read.
  std::ofstream(dir / "somaxconn") << "1024\n";
  EXPECT_EQ(ReadBacklog((dir / "somaxconn").string()), 1024);
  EXPECT_EQ(ReadBacklog((dir / "missing").string()), 128);
  EXPECT_EQ(ReadBacklog(dir.string()), 128);  // a directory cannot be read
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace dovecote::transport
