#include "core/held_output.hpp"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstring>

#include "core/output.hpp"

namespace dovecote::core {
namespace {

constexpr int kSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM};

// One thread's batch. Its owner and a signal handler on another thread take
// turns through state: the owner holds it while it adds or writes, and the
// handler, once it has written what is there, seals it for good.
struct Batch {
  enum : int { kFree, kBusy, kSealed };
  std::atomic<int> state{kFree};
  size_t used = 0;  // bytes of whole lines in bytes
  std::array<char, PIPE_BUF> bytes;
};

// The batches live as long as the process, so that a handler never meets
// one whose thread has ended; threads beyond them write their lines at once.
constexpr size_t kMaxBatches = 512;
std::array<Batch, kMaxBatches> batches;
std::atomic<size_t> batchesTaken{0};

struct Holder {
  Batch* batch = nullptr;
  void (*schedule)(void*) = nullptr;
  void* arg = nullptr;
};
thread_local Holder holder;

// What a signal handler may call: no lock, no allocation. A stream that
// cannot take the bytes now is waited for, as WriteStdout does.
void writeRaw(const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(STDOUT_FILENO, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{STDOUT_FILENO, POLLOUT, 0};
        if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Takes the owner's turn; false once the batch is sealed.
bool take(Batch& b) {
  int expected = Batch::kFree;
  while (!b.state.compare_exchange_weak(expected, Batch::kBusy, std::memory_order_acquire)) {
    if (expected == Batch::kSealed) return false;
    expected = Batch::kFree;
  }
  return true;
}

void give(Batch& b) { b.state.store(Batch::kFree, std::memory_order_release); }

// The owner's write of its batch, while it holds it.
void writeBatch(Batch& b) {
  if (b.used == 0) return;
  WriteStdout(std::string_view(b.bytes.data(), b.used));
  b.used = 0;
}

void onSignal(int sig) {
  int saved = errno;
  size_t taken = std::min(batchesTaken.load(std::memory_order_acquire), kMaxBatches);
  for (size_t i = 0; i < taken; ++i) {
    Batch& b = batches[i];
    int expected = Batch::kFree;
    // The owner runs on another thread and gives its turn back soon.
    while (!b.state.compare_exchange_weak(expected, Batch::kSealed, std::memory_order_acquire)) {
      if (expected == Batch::kSealed) break;
      expected = Batch::kFree;
    }
    if (expected != Batch::kSealed) writeRaw(b.bytes.data(), b.used);
  }
  // The signal is blocked while its handler runs: raised again, it ends the
  // process with the default action as soon as the handler returns.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  errno = saved;
}

}  // namespace

void HoldStdoutLines(void (*schedule)(void*), void* arg) {
  size_t i = batchesTaken.fetch_add(1, std::memory_order_acq_rel);
  if (i >= kMaxBatches) return;
  holder = Holder{&batches[i], schedule, arg};
}

void HoldStdout(std::string_view line) {
  Batch* b = holder.batch;
  if (b == nullptr || line.size() > PIPE_BUF || !take(*b)) {
    WriteStdout(line);
    return;
  }
  const bool first = b->used == 0;
  if (b->used + line.size() > b->bytes.size()) writeBatch(*b);
  std::memcpy(b->bytes.data() + b->used, line.data(), line.size());
  b->used += line.size();
  give(*b);
  if (first) holder.schedule(holder.arg);
}

void FlushHeldStdout() {
  Batch* b = holder.batch;
  if (b == nullptr || !take(*b)) return;
  writeBatch(*b);
  give(*b);
}

void FlushHeldStdoutOnSignals() {
  for (int sig : kSignals) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (int other : kSignals) sigaddset(&action.sa_mask, other);
    (void)::sigaction(sig, &action, nullptr);
  }
}

void HeldStdoutSignals(sigset_t* set) {
  for (int sig : kSignals) sigaddset(set, sig);
}

}  // namespace dovecote::core
