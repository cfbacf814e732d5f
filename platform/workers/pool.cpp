#include "workers/pool.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <thread>

extern char** environ;

namespace platform::workers {
namespace {

constexpr int CHANNEL_FD = 3;
constexpr std::size_t GREETING_BYTES = 64 * 1024;

bool keep_going(const void* context) {
  return !static_cast<const std::stop_token*>(context)->stop_requested();
}

std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// What a worker says of itself at the end of each message (worker.h): its CPU time in
// microseconds and its peak resident memory in KiB. Pops that part; false when it is missing.
bool take_usage(Message& message, double& cpu_seconds, std::size_t& peak_rss_bytes) {
  if (message.empty()) return false;
  unsigned long long cpu_us = 0, rss_kib = 0;
  const bool ok = std::sscanf(message.back().c_str(), "%llu %llu", &cpu_us, &rss_kib) == 2;
  message.pop_back();
  if (ok) {
    cpu_seconds = static_cast<double>(cpu_us) / 1e6;
    peak_rss_bytes = static_cast<std::size_t>(rss_kib) * 1024;
  }
  return ok;
}

void set_limit(pid_t pid, int resource, rlim_t soft, rlim_t hard) {
  const rlimit limit{soft, hard};
  ::prlimit(pid, static_cast<__rlimit_resource>(resource), &limit, nullptr);
}

}  // namespace

// Runs posix_spawn on one long-lived thread: a worker's parent-death signal fires when the
// thread that started it ends, and callers' threads come and go.
class ProcessPool::Launcher {
 public:
  Launcher() : thread_([this] { run(); }) {}
  ~Launcher() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  // Runs `spawn` on the launcher's thread and returns what it returned.
  int launch(const std::function<int()>& spawn) {
    std::promise<int> result;
    auto future = result.get_future();
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back([&] { result.set_value(spawn()); });
    }
    wake_.notify_one();
    return future.get();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return done_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool done_ = false;
  std::thread thread_;
};

bool address_space_limits_enforced() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return false;
#else
  return true;
#endif
}

std::string Outcome::ending_text() const {
  if (signal != 0) {
    const char* name = strsignal(signal);
    return "killed by signal " + std::to_string(signal) +
           (name ? std::string(" (") + name + ")" : "");
  }
  if (exit_code >= 0) return "exited with status " + std::to_string(exit_code);
  return "ended";
}

ProcessPool::ProcessPool(PoolOptions options, std::stop_token stop)
    : options_(std::move(options)),
      stop_(std::move(stop)),
      launcher_(std::make_unique<Launcher>()) {
  if (options_.max_workers == 0) options_.max_workers = 1;
}

ProcessPool::~ProcessPool() {
  std::lock_guard lock(mutex_);
  for (auto& worker : idle_) end_worker(worker, nullptr);
  running_ -= idle_.size();
  idle_.clear();
}

std::size_t ProcessPool::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::vector<pid_t> ProcessPool::idle_pids() const {
  std::lock_guard lock(mutex_);
  std::vector<pid_t> pids;
  for (const auto& w : idle_) pids.push_back(w.pid);
  return pids;
}

ProcessPool::Worker ProcessPool::start_worker(std::size_t address_space) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    throw WorkerStartFailed(errno_text("socketpair"));
  }
  int parent_end = fds[0];
  int child_end = fds[1];
  // Room for a whole document or reply of the usual size in the socket, so that it crosses in
  // one go rather than in many turns of the two processes.
  const int buffer = 4 << 20;
  for (int fd : fds) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  }
  if (child_end == CHANNEL_FD) {
    // dup2 onto itself would leave close-on-exec set.
    const int moved = ::fcntl(child_end, F_DUPFD_CLOEXEC, CHANNEL_FD + 1);
    ::close(child_end);
    child_end = moved;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, child_end, CHANNEL_FD);
  posix_spawn_file_actions_addclosefrom_np(&actions, CHANNEL_FD + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The worker starts with default signal handling and nothing blocked, whatever this
  // process's threads have blocked or ignored.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  const std::string executable = options_.executable.string();
  std::vector<std::string> args;
  args.push_back(executable);
  args.insert(args.end(), options_.arguments.begin(), options_.arguments.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = launcher_->launch([&] {
    return ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), environ);
  });
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(child_end);
  if (spawned != 0) {
    ::close(parent_end);
    throw WorkerStartFailed("cannot start " + executable + ": " + std::strerror(spawned));
  }
  ::fcntl(parent_end, F_SETFL, ::fcntl(parent_end, F_GETFL) | O_NONBLOCK);
  Worker worker{pid, parent_end, address_space, false};
  // Limits before any request: a worker touches its input only once it has one.
  set_limit(pid, RLIMIT_CORE, 0, 0);
  if (address_space > 0 && address_space_limits_enforced()) {
    set_limit(pid, RLIMIT_AS, address_space, address_space);
  }
  try {
    Message greeting = receive_message(parent_end, GREETING_BYTES,
                                       Clock::now() + options_.start_timeout, keep_going, &stop_);
    if (!take_usage(greeting, worker.cpu_seconds, worker.peak_rss_bytes)) {
      throw ChannelError(ChannelError::Kind::malformed, "no usage in the greeting");
    }
    if (options_.on_start) options_.on_start(pid, greeting);
  } catch (const ChannelError& e) {
    Outcome ended;
    end_worker(worker, &ended);
    throw WorkerStartFailed("the worker " + executable + " did not start (" + e.what() + ", " +
                            ended.ending_text() + ")");
  }
  return worker;
}

void ProcessPool::end_worker(Worker& worker, Outcome* outcome) {
  if (worker.pid <= 0) return;
  ::kill(worker.pid, SIGKILL);
  int status = 0;
  rusage usage{};
  while (::wait4(worker.pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (outcome) {
    outcome->peak_rss_bytes = static_cast<std::size_t>(usage.ru_maxrss) * 1024;
    if (WIFSIGNALED(status)) {
      // Our own SIGKILL on a worker that was still running is not the worker's doing.
      outcome->signal = WTERMSIG(status);
    } else if (WIFEXITED(status)) {
      outcome->exit_code = WEXITSTATUS(status);
    }
  }
  ::close(worker.fd);
  worker.pid = -1;
  worker.fd = -1;
}

void ProcessPool::release_slot() {
  {
    std::lock_guard lock(mutex_);
    --running_;
  }
  free_.notify_one();
}

Outcome ProcessPool::run_on(Worker& worker, const std::vector<std::string_view>& request,
                            Clock::duration time_limit, std::size_t max_reply, bool& reusable) {
  reusable = false;
  // The CPU the request may use: what the worker has used so far, the time limit and a second;
  // the wall-clock deadline below usually comes first.
  const auto limit_seconds =
      static_cast<long>(std::ceil(std::chrono::duration<double>(time_limit).count()));
  set_limit(worker.pid, RLIMIT_CPU,
            static_cast<rlim_t>(std::ceil(worker.cpu_seconds)) + limit_seconds + 1, RLIM_INFINITY);
  const auto deadline = Clock::now() + time_limit;
  Outcome outcome;
  try {
    send_message(worker.fd, request, deadline, keep_going, &stop_);
    outcome.reply = receive_message(worker.fd, max_reply, deadline, keep_going, &stop_);
    if (!take_usage(outcome.reply, worker.cpu_seconds, worker.peak_rss_bytes)) {
      throw ChannelError(ChannelError::Kind::malformed, "no usage in the reply");
    }
    outcome.ending = Outcome::Ending::replied;
    worker.used = true;
    reusable = true;
    return outcome;
  } catch (const ChannelError& e) {
    switch (e.kind()) {
      case ChannelError::Kind::timed_out:
        outcome.ending = Outcome::Ending::timed_out;
        break;
      case ChannelError::Kind::interrupted:
        outcome.ending = Outcome::Ending::stopped;
        break;
      case ChannelError::Kind::too_large:
        outcome.ending = Outcome::Ending::too_large;
        break;
      default:
        outcome.ending = Outcome::Ending::died;
        break;
    }
  }
  // Killed by us when it timed out, was stopped or sent too much: only a worker that ended by
  // itself has an ending of its own to report.
  const bool ours = outcome.ending != Outcome::Ending::died;
  end_worker(worker, &outcome);
  if (ours) {
    outcome.signal = 0;
    outcome.exit_code = -1;
  }
  return outcome;
}

Outcome ProcessPool::call(const std::vector<std::string_view>& request,
                          Clock::duration time_limit) {
  std::size_t size = 0;
  for (const auto& part : request) size += part.size();
  // A request larger than the allowance gets a worker of its own, its limit raised by its size.
  const bool own_worker = size > options_.request_allowance_bytes;
  const std::size_t base = options_.address_space_bytes;
  const std::size_t space =
      base == 0 ? 0 : base + (own_worker ? size : options_.request_allowance_bytes);
  // What such a worker can hold, it can send: its reply may be larger by as much.
  const std::size_t max_reply = options_.max_reply_bytes + (own_worker ? size : 0);

  for (int attempt = 0;; ++attempt) {
    Worker worker;
    Worker spare;  // an idle worker ended to make room for a worker of a request's own
    {
      std::unique_lock lock(mutex_);
      free_.wait(lock, stop_, [&] { return !idle_.empty() || running_ < options_.max_workers; });
      if (stop_.stop_requested()) {
        Outcome stopped;
        stopped.ending = Outcome::Ending::stopped;
        return stopped;
      }
      if (!own_worker && !idle_.empty()) {
        worker = idle_.back();
        idle_.pop_back();
      } else {
        if (running_ >= options_.max_workers) {
          spare = idle_.back();
          idle_.pop_back();
        } else {
          ++running_;  // the new worker's slot
        }
      }
    }
    if (spare.pid > 0) end_worker(spare, nullptr);  // its slot passes to the new worker
    if (worker.pid <= 0) {
      try {
        worker = start_worker(space);
      } catch (...) {
        release_slot();
        throw;
      }
    }
    const bool reused = worker.used;
    bool reusable = false;
    Outcome outcome = run_on(worker, request, time_limit, max_reply, reusable);
    if (reusable && !own_worker &&
        (options_.recycle_above_rss_bytes == 0 ||
         worker.peak_rss_bytes <= options_.recycle_above_rss_bytes)) {
      {
        std::lock_guard lock(mutex_);
        idle_.push_back(worker);
      }
      free_.notify_one();
    } else {
      if (reusable) end_worker(worker, nullptr);
      release_slot();
    }
    // A worker kept idle may have died since its last request (killed from outside, say): the
    // request gets one fresh worker before its ending is reported.
    if (outcome.ending == Outcome::Ending::died && reused && attempt == 0) continue;
    return outcome;
  }
}

}  // namespace platform::workers
