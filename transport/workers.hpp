#pragma once
// One event loop per core the process may run on, each on a thread of its
// own. Connections are handed to them as Dispatch says and stay on their
// loop.
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/failure.hpp"
#include "core/unique_fd.hpp"
#include "transport/handler.hpp"
#include "transport/reply_framing.hpp"

namespace dovecote::transport {

class Worker;

// The number of CPUs in the process's affinity mask (at least 1).
unsigned WorkerCount();

class Workers {
 public:
  Workers(Handler& handler, DetectFn detect, unsigned count);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Gives the connection to a worker: the fullest one with fewer than
  // kShare connections, else the one with the fewest. It is handed over at
  // the next Flush, together with the others that worker got meanwhile:
  // waking a loop costs more than accepting a connection.
  void Dispatch(core::UniqueFd socket, std::string peer);
  void Flush();
  // No loop could be made; StartFailure() says why.
  bool Empty() const { return workers_.empty(); }
  const std::string& StartFailure() const { return failure_; }

 private:
  std::string failure_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
  struct Accepted {
    core::UniqueFd socket;
    std::string peer;
  };
  std::vector<std::vector<Accepted>> pending_;  // one list per worker
  // Connections a loop is given before the next one gets any: enough for
  // each wake-up to find several requests ready.
  static constexpr int kShare = 8;
  size_t choose() const;
};

}  // namespace dovecote::transport
