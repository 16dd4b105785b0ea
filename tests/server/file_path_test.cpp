#include <gtest/gtest.h>

#include <string>

#include "server/file_server.hpp"

namespace dovecote::server {
namespace {

TEST(FilePath, PrefixAndRequestPath) {
  struct Case {
    const char* prefix;
    const char* requestPath;
    const char* filePath;
  };
  const Case cases[] = {
      {"./", "/docs/a.txt", ".//docs/a.txt"},
      {"/srv/www", "/docs/a.txt", "/srv/www/docs/a.txt"},
      {"www", "/docs/a.txt", "www/docs/a.txt"},
      {"", "/etc/hostname", "/etc/hostname"},
      {"www", "", "www"},
      // The target "*" names the entry inside the served directory.
      {"./", "*", "./*"},
      {"www/", "*", "www/*"},
      {"www", "*", "www/*"},
      {"/srv/www", "*", "/srv/www/*"},
      {"", "*", "/*"},
      // Only the target itself: a path that holds or ends with "*" is joined as it is.
      {"www", "/*", "www/*"},
      {"www", "/a*", "www/a*"},
  };
  for (const Case& c : cases) {
    std::string out = "previous request's path";
    formFilePath(out, c.prefix, c.requestPath);
    EXPECT_EQ(out, c.filePath) << c.prefix << " + " << c.requestPath;
  }
}

}  // namespace
}  // namespace dovecote::server
