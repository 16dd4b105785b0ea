#pragma once
// The report of a failure to serve, and the process's end.
#include <string>

#include "core/failure.hpp"

namespace dovecote {

struct ErrReport {
  std::string line;  // without its line feed
  int status;
};

// The line and exit status for the failure that StartServer returned. Only
// the failure's whole text counts, so the three known causes must arrive
// reduced to their bare texts.
ErrReport errReport(const core::Failure& err, int errCode);

// Prints the report to standard output and ends the process.
[[noreturn]] void handleErr(const core::Failure& err, int errCode);

}  // namespace dovecote
