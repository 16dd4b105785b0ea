#pragma once
// The command line: four settings, or an exit with the lines to print.
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dovecote {

// Passed on exactly as typed: no trimming, no normalisation.
struct Settings {
  std::string port = "8000";
  std::string path = "./";
  std::string address = "0.0.0.0";
  std::string protocolVer = "1.0";
};

// Help or a usage error: the lines (each without its line feed) and the
// status to exit with.
struct ScanExit {
  int status = 0;
  std::vector<std::string> lines;
};

using ScanOutcome = std::variant<Settings, ScanExit>;

// Scans the arguments after the program name. Touches nothing outside.
ScanOutcome scanArgs(std::span<const std::string_view> args);

// Whether text reads as a port: an optional "+", then one or more digits,
// with a value inside the signed 64-bit range.
bool readsAsInt(std::string_view text);

}  // namespace dovecote
