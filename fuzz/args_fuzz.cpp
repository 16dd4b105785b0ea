// The argument scan on arbitrary argument lists: the input split at NUL
// bytes, as argv can hold none. The scan never crashes, and whatever it prints
// is one of its fixed shapes.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "dovecote/args.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: dovecote [-h] [-b ADDRESS] [-d DIRECTORY] [-p VERSION] [port]";
constexpr std::string_view kCgiUsage =
    "usage: dovecote [-h] [--cgi] [-b ADDRESS] [-d DIRECTORY] [-p VERSION] [port]";
constexpr std::string_view kMissing[] = {
    "dovecote: error: argument -p/--protocol: expected one argument",
    "dovecote: error: argument -d/--directory: expected one argument",
    "dovecote: error: argument -b/--bind: expected one argument",
};

using dovecote::fuzz::check;

// Compares whole arguments, so an error that echoes only part of one, or alters it, fails the
// check.
bool isArg(std::string_view text, const std::vector<std::string_view>& args) {
  for (std::string_view arg : args)
    if (arg == text) return true;
  return false;
}

// Tells the exits apart by status, then by how the error line starts, and ties each kind of error
// to the usage line it must come with.
void checkExit(const dovecote::ScanExit& exit, const std::vector<std::string_view>& args) {
  if (exit.status == 0) {
    check(exit.lines.size() == 13 && exit.lines[0] == kUsage);
    return;
  }
  check(exit.status == 2 && exit.lines.size() == 2);
  std::string_view usage = exit.lines[0];
  std::string_view error = exit.lines[1];
  constexpr std::string_view kUnrecognised = "dovecote: error: unrecognized arguments: ";
  constexpr std::string_view kInvalidInt = "dovecote: error: argument port: invalid int value: '";
  if (error.starts_with(kUnrecognised)) {
    check(usage == kUsage && isArg(error.substr(kUnrecognised.size()), args));
  } else if (error.starts_with(kInvalidInt) && error.ends_with('\'')) {
    // What follows the prefix still ends with the closing quote. For an empty argument it is that
    // quote alone, and dropping it leaves empty text, which must itself be among the arguments.
    std::string_view arg = error.substr(kInvalidInt.size());
    arg.remove_suffix(1);
    check(usage == kUsage && isArg(arg, args) && !dovecote::readsAsInt(arg));
  } else {
    check(usage == kCgiUsage &&
          (error == kMissing[0] || error == kMissing[1] || error == kMissing[2]));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  while (!input.empty()) {
    size_t nul = input.find('\0');
    // With no NUL left, find gives npos and substr takes the rest. A NUL ends an argument rather
    // than separating two: "a" and a NUL give one argument, while "a", two NULs and "b" give
    // three, the middle one empty.
    args.push_back(input.substr(0, nul));
    if (nul == std::string_view::npos) break;
    input.remove_prefix(nul + 1);
  }
  dovecote::ScanOutcome outcome = dovecote::scanArgs(args);
  if (const auto* exit = std::get_if<dovecote::ScanExit>(&outcome)) {
    checkExit(*exit, args);
  } else {
    const auto& settings = std::get<dovecote::Settings>(outcome);
    // The default port passes even when no argument holds it; any other must equal a whole
    // argument, since the scan stores the port unchanged.
    check(settings.port == "8000" ||
          (isArg(settings.port, args) && dovecote::readsAsInt(settings.port)));
  }
  return 0;
}
