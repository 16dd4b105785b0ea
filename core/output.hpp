#pragma once
// Every line of standard output and standard error is written whole, with a
// single write(2), under one process-wide lock per stream, so that lines of
// concurrent requests never interleave. A stream that cannot take a line now
// (a full pipe, one made non-blocking included) is waited for: the writer,
// and with it the worker, blocks until the reader makes room.
#include <string_view>

namespace dovecote::core {

// Writes the bytes (a whole line, line feed included) to standard output.
void WriteStdout(std::string_view line);
// The same for standard error.
void WriteStderr(std::string_view line);
// A diagnostic line on standard error: the local date and time prefix, the
// message and a line feed.
void LogError(std::string_view message);

}  // namespace dovecote::core
