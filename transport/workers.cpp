#include "transport/workers.hpp"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <climits>

#include "core/held_output.hpp"
#include "transport/accept_loop.hpp"
#include "transport/connection.hpp"

namespace dovecote::transport {

unsigned WorkerCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

namespace {

// The lines of a turn are written by a handler queued behind the turn's
// others: the loop runs it before it waits for the next events.
void scheduleFlush(void* context) {
  try {
    asio::post(*static_cast<asio::io_context*>(context), [] { core::FlushHeldStdout(); });
  } catch (const std::exception&) {
    core::FlushHeldStdout();
  }
}

}  // namespace

Workers::Workers(Handler& handler, DetectFn detect, unsigned count) {
  if (count == 0) count = 1;
  // A peer that goes away while a file is sent raises SIGPIPE in the sending
  // thread; the workers take it as an error code instead. A broken standard
  // output still ends the process: the output writer raises the signal for
  // the whole process when it meets EPIPE.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  // The loops hold their access log lines for a turn; a termination signal
  // is taken by the main thread, which writes them before the process ends.
  core::HeldStdoutSignals(&block);
  core::FlushHeldStdoutOnSignals();
  pthread_sigmask(SIG_BLOCK, &block, &old);
  // Each loop needs descriptors of its own; under a low limit on open files
  // the server runs with the loops it could make.
  for (unsigned i = 0; i < count; ++i) {
    try {
      auto worker = std::make_unique<Worker>(handler, detect);
      asio::io_context& ctx = worker->Context();
      threads_.emplace_back([&ctx] {
        core::HoldStdoutLines(scheduleFlush, &ctx);
        auto guard = asio::make_work_guard(ctx);
        ctx.run();
        core::FlushHeldStdout();
      });
      workers_.push_back(std::move(worker));
    } catch (const std::exception&) {
      // The loop's set-up failed in a system call (epoll_create, eventfd,
      // timerfd); its errno is still the one it left. The exception itself
      // is not asked, since the sanitizers' type check needs a descriptor of
      // its own that a process out of them cannot have.
      failure_ = core::SystemMessage(errno);
      break;
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pending_.resize(workers_.size());
}

Workers::~Workers() {
  for (auto& w : workers_) w->Context().stop();
  for (auto& t : threads_) t.join();
}

// A loop that serves a few kept connections wakes for about one request at
// a time, and going to sleep and waking again costs more than the request:
// 64 connections round robin over 15 loops spent a sixth of the server's CPU
// in the scheduler. So a new connection goes to the fullest loop that has
// room, and only when every loop has its share to the one with the fewest.
size_t Workers::choose() const {
  size_t fullest = workers_.size(), fewest = 0;
  int most = -1, least = INT_MAX;
  for (size_t i = 0; i < workers_.size(); ++i) {
    int n = workers_[i]->live.load(std::memory_order_relaxed);
    if (n < kShare && n > most) {
      most = n;
      fullest = i;
    }
    if (n < least) {
      least = n;
      fewest = i;
    }
  }
  return fullest < workers_.size() ? fullest : fewest;
}

void Workers::Dispatch(core::UniqueFd socket, std::string peer) {
  size_t i = choose();
  workers_[i]->live.fetch_add(1, std::memory_order_relaxed);
  pending_[i].push_back(Accepted{std::move(socket), std::move(peer)});
}

void Workers::Flush() {
  for (size_t i = 0; i < pending_.size(); ++i) {
    if (pending_[i].empty()) continue;
    Worker& w = *workers_[i];
    asio::post(w.Context(), [&w, batch = std::move(pending_[i])]() mutable {
      for (Accepted& a : batch) {
        int fd = a.socket.release();
        transport::SetConnectionOptions(fd);
        ServeConnection(w, fd, std::move(a.peer));
      }
    });
    pending_[i].clear();  // moved from: make it plainly empty
  }
}

}  // namespace dovecote::transport
