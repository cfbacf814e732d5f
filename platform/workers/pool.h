#pragma once
// A pool of worker processes: the same or another executable started with its own arguments,
// each talking to this process over a socket pair (messages of channel.h) and doing one request
// at a time. A request runs under limits that hold whatever the worker does:
//   - a deadline, after which the worker is killed (SIGKILL);
//   - an address-space limit (RLIMIT_AS) and a CPU-time limit (RLIMIT_CPU) set on the worker
//     from here, before it is given a request;
//   - a bound on the size of its reply.
// A worker that dies, times out or breaks the framing is reaped and replaced by a new one on
// demand; its caller gets an Outcome saying what happened. Workers are started when a request
// finds none idle (up to `max_workers`), kept for the next request, and replaced when their
// resident memory has ever passed `recycle_above_rss_bytes`. They die with this process
// (the worker side sets a parent-death signal: see worker.h). Since that signal follows the
// thread that started a process, not the process, workers are started by a thread of the
// pool's own that lives as long as the pool.
//
// The executable is started with the channel as descriptor 3 and every other descriptor but
// 0-2 closed. It must first send one message (its greeting, handed to `on_start`), then answer
// each request with one message; serve_requests() of worker.h does so, and ends each message
// with a part of its own (the CPU time and peak memory the worker has used), which the pool
// takes off.
//
// Thread safety: call() may be used from any number of threads at once: as many requests run
// as there are workers, the others wait in line (not counted against their deadline). The pool
// must outlive every call; destruction kills the idle workers.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "workers/channel.h"

namespace platform::workers {

struct PoolOptions {
  std::filesystem::path executable;
  std::vector<std::string> arguments;  // after argv[0]
  std::size_t max_workers = 2;
  // RLIMIT_AS of a worker; 0: none. A request larger than `request_allowance_bytes` is run by a
  // worker of its own (ended after it), whose limit is raised by the request's size.
  std::size_t address_space_bytes = 0;
  std::size_t request_allowance_bytes = std::size_t{64} << 20;
  // The largest reply; a worker of a request's own may reply with as much more as the request's
  // size (its limit is raised by that much too).
  std::size_t max_reply_bytes = std::size_t{1} << 30;
  // A worker whose peak resident memory has passed this is replaced after its request; 0: never.
  std::size_t recycle_above_rss_bytes = 0;
  // How long a new worker has to send its greeting.
  std::chrono::milliseconds start_timeout{std::chrono::seconds(20)};
  // Hears of each worker started: its process id and greeting.
  std::function<void(pid_t, const Message&)> on_start{};
};

// False in a build with AddressSanitizer or ThreadSanitizer: their run-time reserves terabytes
// of address space up front, so workers get no address-space limit there.
bool address_space_limits_enforced();

// A worker could not be started (the executable is missing, or it sent no greeting in time).
class WorkerStartFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Outcome {
  enum class Ending {
    replied,    // `reply` holds the worker's answer
    timed_out,  // the deadline passed; the worker was killed
    died,       // the worker ended (crashed, was killed, exited) or broke the framing
    too_large,  // the reply was larger than allowed; the worker was killed
    stopped,    // the stop token was triggered; the worker was killed
  };
  Ending ending = Ending::died;
  Message reply;
  int exit_code = -1;              // when it exited by itself; -1 otherwise
  int signal = 0;                  // the signal that ended it, 0 when none
  std::size_t peak_rss_bytes = 0;  // of a worker that ended with the request
  // "exited with status 3", "killed by signal 11 (Segmentation fault)", ...
  std::string ending_text() const;
};

class ProcessPool {
 public:
  // Requests end with Ending::stopped once `stop` is triggered.
  explicit ProcessPool(PoolOptions options, std::stop_token stop = {});
  ~ProcessPool();
  ProcessPool(const ProcessPool&) = delete;
  ProcessPool& operator=(const ProcessPool&) = delete;

  // Sends `request` (its parts) to a worker and returns what came of it, within `time_limit`
  // once a worker has it. Throws WorkerStartFailed when no worker can be started.
  Outcome call(const std::vector<std::string_view>& request, Clock::duration time_limit);

  // Worker processes running now, idle or busy.
  std::size_t running() const;
  // The process ids of the idle workers.
  std::vector<pid_t> idle_pids() const;

  struct Worker {
    pid_t pid = -1;
    int fd = -1;
    std::size_t address_space = 0;
    bool used = false;
    double cpu_seconds = 0;          // as it last said
    std::size_t peak_rss_bytes = 0;  // as it last said
  };

 private:
  Worker start_worker(std::size_t address_space);
  Outcome run_on(Worker& worker, const std::vector<std::string_view>& request,
                 Clock::duration time_limit, std::size_t max_reply, bool& reusable);
  // Kills and reaps `worker`, recording how it ended in `outcome` when given; its slot is
  // still counted.
  void end_worker(Worker& worker, Outcome* outcome);
  void release_slot();

  class Launcher;
  PoolOptions options_;
  std::stop_token stop_;
  std::unique_ptr<Launcher> launcher_;
  mutable std::mutex mutex_;
  std::condition_variable_any free_;
  std::vector<Worker> idle_;
  std::size_t running_ = 0;  // started and not yet ended
};

}  // namespace platform::workers
