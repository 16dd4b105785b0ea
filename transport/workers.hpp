#pragma once
// One event loop per core the process may run on, each on a thread of its
// own. Connections are handed to them round robin and stay on their loop.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "transport/handler.hpp"
#include "transport/message/unique_fd.hpp"
#include "transport/reply_framing.hpp"

namespace dovecote::http {

class Worker;

// The number of CPUs in the process's affinity mask (at least 1).
unsigned WorkerCount();

class Workers {
 public:
  Workers(Handler& handler, DetectFn detect, unsigned count);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Serves the connection on the next worker.
  void Dispatch(UniqueFd socket, std::string peer);

 private:
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
  size_t next_ = 0;
};

}  // namespace dovecote::http
