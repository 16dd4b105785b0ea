#include "transport/backlog.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "core/unique_fd.hpp"

namespace dovecote::transport {
namespace {

constexpr int kDefaultBacklog = 128;

// Reads the decimal number at the front of text and drops it; -1 for none.
int takeNumber(std::string_view& text) {
  int value = 0;
  size_t n = 0;
  for (; n < text.size() && n < 6 && text[n] >= '0' && text[n] <= '9'; ++n)
    value = value * 10 + (text[n] - '0');
  text.remove_prefix(n);
  return n == 0 ? -1 : value;
}

// A release text that does not begin with "MAJOR.MINOR" counts as old, where a
// large backlog would wrap around to a small one.
bool kernelAtLeast(std::string_view release, int major, int minor) {
  int gotMajor = takeNumber(release);
  if (gotMajor < 0 || release.empty() || release.front() != '.') return false;
  release.remove_prefix(1);
  int gotMinor = takeNumber(release);
  if (gotMinor < 0) return false;
  return gotMajor != major ? gotMajor > major : gotMinor >= minor;
}

}  // namespace

int BacklogFrom(const std::string* somaxconn, std::string_view kernelRelease) {
  if (somaxconn == nullptr) return kDefaultBacklog;
  std::string_view line(*somaxconn);
  line = line.substr(0, line.find('\n'));
  size_t start = line.find_first_not_of(" \t\r");
  if (start == std::string_view::npos) return kDefaultBacklog;
  line.remove_prefix(start);
  constexpr std::uint32_t kTooLarge = 16777215;
  std::uint32_t n = 0;
  size_t digits = 0;
  for (; digits < line.size() && line[digits] >= '0' && line[digits] <= '9'; ++digits)
    n = std::min<std::uint32_t>(n * 10 + static_cast<std::uint32_t>(line[digits] - '0'), kTooLarge);
  if (digits == 0 || n == 0 || n >= kTooLarge) return kDefaultBacklog;
  // Kernels before 4.1 keep the backlog in 16 bits.
  if (n > 65535 && !kernelAtLeast(kernelRelease, 4, 1)) return 65535;
  return static_cast<int>(n);
}

int ReadBacklog(const std::string& somaxconnPath) {
  utsname names{};
  std::string_view release = ::uname(&names) == 0 ? names.release : "";
  core::UniqueFd fd(::open(somaxconnPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return BacklogFrom(nullptr, release);
  std::string content;
  char buffer[512];
  // The first line is all that counts; a few kilobytes hold any real one.
  while (content.size() < 4096) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return BacklogFrom(nullptr, release);
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  return BacklogFrom(&content, release);
}

int CachedBacklog(const std::string& path) {
  static std::once_flag once;
  static int backlog = kDefaultBacklog;
  std::call_once(once, [&] { backlog = ReadBacklog(path); });
  return backlog;
}

}  // namespace dovecote::transport
