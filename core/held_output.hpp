#pragma once
// Standard output lines held back by a thread that runs an event loop and
// written together, with one write(2), once per turn of its loop: the access
// log costs one system call per turn instead of one per request. Each line
// stays whole, and a batch never exceeds PIPE_BUF bytes, so a batch is
// written whole too, like a single line.
#include <signal.h>

#include <string_view>

namespace dovecote::core {

// From now on this thread holds the lines it gives to HoldStdout. When the
// first line of a batch is held, schedule(arg) is called; it must see to it
// that FlushHeldStdout runs on this thread before its loop next waits.
void HoldStdoutLines(void (*schedule)(void* arg), void* arg);

// A whole line (line feed included) for standard output: held, on a thread
// that holds its lines, else written at once with WriteStdout.
void HoldStdout(std::string_view line);

// Writes the lines this thread holds.
void FlushHeldStdout();

// Makes the termination signals (hang-up, interrupt, quit, termination, the
// two user signals and the alarm) write every thread's held lines before
// they end the process, which then still ends by the signal. A signal that
// is ignored stays ignored. The threads that hold lines must block these
// signals (HeldStdoutSignals adds them to a set), so that the handler never
// interrupts a thread in the middle of its own batch.
void FlushHeldStdoutOnSignals();
void HeldStdoutSignals(sigset_t* set);

}  // namespace dovecote::core
