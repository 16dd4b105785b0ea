#include "transport/workers.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include "transport/connection.hpp"

namespace dovecote::http {

unsigned WorkerCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

Workers::Workers(Handler& handler, DetectFn detect, unsigned count) {
  if (count == 0) count = 1;
  // A peer that goes away while a file is sent raises SIGPIPE in the sending
  // thread; the workers take it as an error code instead. A broken standard
  // output still ends the process: the output writer raises the signal for
  // the whole process when it meets EPIPE.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  for (unsigned i = 0; i < count; ++i) {
    workers_.push_back(std::make_unique<Worker>(handler, detect));
    asio::io_context& ctx = workers_.back()->Context();
    threads_.emplace_back([&ctx] {
      auto guard = asio::make_work_guard(ctx);
      ctx.run();
    });
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

Workers::~Workers() {
  for (auto& w : workers_) w->Context().stop();
  for (auto& t : threads_) t.join();
}

void Workers::Dispatch(UniqueFd socket, std::string peer) {
  Worker& w = *workers_[next_];
  next_ = (next_ + 1) % workers_.size();
  int fd = socket.release();
  asio::post(w.Context(),
             [&w, fd, peer = std::move(peer)]() mutable { ServeConnection(w, fd, std::move(peer)); });
}

}  // namespace dovecote::http
