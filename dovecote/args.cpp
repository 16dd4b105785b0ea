/*
 * Turns the argument list into either a Settings value or a ScanExit, in one pass from left to
 * right. An argument without a dash is a port; any other is classified as an option, and an option
 * that takes a value consumes the argument after it. The first help request or error ends the scan
 * and discards the settings gathered so far, while a repeated option or port overwrites the
 * earlier one.
 */
#include "dovecote/args.hpp"

#include <array>
#include <cstdint>

namespace dovecote {
namespace {

constexpr std::string_view kUsage =
    "usage: dovecote [-h] [-b ADDRESS] [-d DIRECTORY] [-p VERSION] [port]";
// The missing-value errors print a usage line of their own, one that lists an
// option the scan does not accept. It is kept as it stands: it is part of the
// command's fixed output.
constexpr std::string_view kMissingValueUsage =
    "usage: dovecote [-h] [--cgi] [-b ADDRESS] [-d DIRECTORY] [-p VERSION] [port]";

constexpr std::array<std::string_view, 13> kHelp = {
    kUsage,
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

enum class Option { Protocol, Directory, Bind, Help, Unrecognised };

// Every long name contains its short one, so the short names alone decide,
// anywhere in the argument, in this order.
Option classify(std::string_view arg) {
  // An argument such as "--bind-port" holds both "-b" and "-p" and counts as the protocol option,
  // because this test runs first.
  if (arg.find("-p") != std::string_view::npos) return Option::Protocol;
  if (arg.find("-d") != std::string_view::npos) return Option::Directory;
  if (arg.find("-b") != std::string_view::npos) return Option::Bind;
  if (arg.find("-h") != std::string_view::npos) return Option::Help;
  return Option::Unrecognised;
}

std::string_view optionName(Option option) {
  switch (option) {
    case Option::Protocol:
      return "-p/--protocol";
    case Option::Directory:
      return "-d/--directory";
    default:
      return "-b/--bind";
  }
}

std::string& settingOf(Settings& settings, Option option) {
  switch (option) {
    case Option::Protocol:
      return settings.protocolVer;
    case Option::Directory:
      return settings.path;
    // Only Bind gets here from scanArgs, which returns on Help and Unrecognised before it looks up
    // a setting.
    default:
      return settings.address;
  }
}

ScanExit usageError(std::string_view usage, std::string error) {
  return ScanExit{2, {std::string(usage), std::move(error)}};
}

ScanExit help() {
  ScanExit exit{0, {}};
  exit.lines.assign(kHelp.begin(), kHelp.end());
  return exit;
}

}  // namespace

bool readsAsInt(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  constexpr std::uint64_t kMax = INT64_MAX;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so value never passes the limit: at 922337203685477580 a digit 7
    // still fits and gives INT64_MAX, while 8 lowers the bound to 922337203685477579 and is
    // refused.
    if (value > (kMax - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

ScanOutcome scanArgs(std::span<const std::string_view> args) {
  Settings settings;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A dash anywhere rules out a port, so "-5" and "80-90" go on to classify, while an empty
    // argument enters this branch and fails as an invalid int.
    if (arg.find('-') == std::string_view::npos) {
      if (!readsAsInt(arg)) {
        std::string error = "dovecote: error: argument port: invalid int value: '";
        error.append(arg).push_back('\'');
        return usageError(kUsage, std::move(error));
      }
      settings.port = arg;
      continue;
    }
    Option option = classify(arg);
    if (option == Option::Help) return help();
    if (option == Option::Unrecognised) {
      std::string error = "dovecote: error: unrecognized arguments: ";
      error.append(arg);
      return usageError(kUsage, std::move(error));
    }
    if (i + 1 == args.size()) {
      std::string error = "dovecote: error: argument ";
      error.append(optionName(option)).append(": expected one argument");
      return usageError(kMissingValueUsage, std::move(error));
    }
    // The value is taken unread, even when it looks like an option: "-d" followed by "-h" sets the
    // path to "-h".
    settingOf(settings, option) = args[++i];
  }
  return settings;
}

}  // namespace dovecote
