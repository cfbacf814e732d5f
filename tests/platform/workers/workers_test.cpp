/*
 * Runs a process pool against a real worker executable, whose behaviour is picked by the first
 * part of each request, and checks how each call ends. Tests build their settings with options(),
 * send through call() to get the whole outcome, or use reply_of() when only a reply will do. Most
 * pools here have a single worker, so a second request shows whether the process was kept or
 * replaced. Limits are set small, in time or bytes, to be crossed quickly and on purpose.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "workers/pool.h"

namespace {

using platform::workers::Message;
using platform::workers::Outcome;
using platform::workers::PoolOptions;
using platform::workers::ProcessPool;
using namespace std::chrono_literals;

PoolOptions options(std::size_t workers = 2) {
  PoolOptions o;
  o.executable = TEST_WORKER;
  o.max_workers = workers;
  return o;
}

Outcome call(ProcessPool& pool, const std::vector<std::string>& request,
             std::chrono::steady_clock::duration limit = 20s) {
  // The views point into the caller's strings, which outlive the pool's call even when the request
  // is a temporary, as a temporary lasts to the end of the caller's full expression.
  std::vector<std::string_view> parts(request.begin(), request.end());
  return pool.call(parts, limit);
}

std::string reply_of(ProcessPool& pool, const std::vector<std::string>& request) {
  const Outcome o = call(pool, request);
  // EXPECT and not ASSERT, because ASSERT can only be used in a function returning void. After a
  // failure the caller still gets a string, empty when the reply has no parts.
  EXPECT_EQ(o.ending, Outcome::Ending::replied) << o.ending_text();
  return o.reply.empty() ? "" : o.reply[0];
}

TEST(ProcessPool, ARequestsPartsComeBackAsSent) {
  ProcessPool pool(options());
  // The explicit length of 4 keeps the NUL and what follows it; without it the string would end
  // after "a".
  const std::string binary("a\0b\xff", 4);
  const Outcome o = call(pool, {"echo", "", binary, std::string(3 << 20, 'z')});
  ASSERT_EQ(o.ending, Outcome::Ending::replied);
  ASSERT_EQ(o.reply.size(), 4u);
  EXPECT_EQ(o.reply[1], "");
  EXPECT_EQ(o.reply[2], binary);
  EXPECT_EQ(o.reply[3].size(), std::size_t{3} << 20);
}

TEST(ProcessPool, TheGreetingIsHeardOncePerWorker) {
  std::atomic<int> started{0};
  std::string greeting;
  PoolOptions o = options(1);
  // The callback holds references to the two locals above, so they are declared before the pool
  // and outlive it.
  o.on_start = [&](pid_t, const Message& m) {
    ++started;
    greeting = m.size() > 1 ? m[1] : "";
  };
  ProcessPool pool(o);
  for (int i = 0; i < 3; ++i) reply_of(pool, {"echo"});
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(greeting, "filtered");
}

// How a request that goes wrong ends, and that the next request is served by a new worker.
TEST(ProcessPool, AWorkerThatGoesWrongIsReplaced) {
  struct Case {
    std::vector<std::string> request;
    Outcome::Ending ending;
    int signal;
    int exit_code;
  };
  // The last two columns are the signal and the exit code expected. A signal of 0 and an exit code
  // of -1 mean there was none, so "exit 7" expects 0 and 7, and the crash SIGSEGV and -1.
  const Case cases[] = {
      {{"sleep"}, Outcome::Ending::timed_out, 0, -1},
      {{"crash"}, Outcome::Ending::died, SIGSEGV, -1},
      {{"exit", "7"}, Outcome::Ending::died, 0, 7},
      {{"reply", std::to_string(2 << 20)}, Outcome::Ending::too_large, 0, -1},
  };
  PoolOptions o = options(1);
  // 1 MiB, half of what the "reply" case sends back.
  o.max_reply_bytes = 1 << 20;
  ProcessPool pool(o);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request[0]);
    const auto before = std::chrono::steady_clock::now();
    // Only "sleep" is meant to use up the 500 ms; the other cases end by themselves. The 10 s
    // checked below is generous, to allow for a slow machine.
    const Outcome out = call(pool, c.request, 500ms);
    EXPECT_EQ(out.ending, c.ending) << out.ending_text();
    EXPECT_EQ(out.signal, c.signal);
    EXPECT_EQ(out.exit_code, c.exit_code);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    // The failed worker must be gone by the time its call returns. With room for just one worker,
    // the echo that follows then needs a new one.
    EXPECT_EQ(pool.running(), 0u);
    EXPECT_EQ(reply_of(pool, {"echo", "next"}), "echo");
  }
}

TEST(ProcessPool, CpuTimeIsLimitedPerRequestNotPerWorker) {
  PoolOptions o = options(1);
  ProcessPool pool(o);
  // Many requests whose CPU time adds up past one request's limit: each is allowed its own.
  for (int i = 0; i < 3; ++i) reply_of(pool, {"alloc", std::to_string(200 << 20)});
  // A request that spins past its limit ends by the deadline or by SIGXCPU, whichever first.
  const Outcome out = call(pool, {"spin"}, 1500ms);
  EXPECT_TRUE(out.ending == Outcome::Ending::timed_out ||
              (out.ending == Outcome::Ending::died && out.signal == SIGXCPU))
      << out.ending_text();
}

TEST(ProcessPool, MemoryIsLimitedByTheAddressSpace) {
  // AddressSanitizer and ThreadSanitizer reserve far more address space than the 512 MiB set
  // below, so such a limit cannot be combined with them.
  if (!platform::workers::address_space_limits_enforced()) {
    GTEST_SKIP() << "no address-space limits under a sanitizer";
  }
  PoolOptions o = options(1);
  o.address_space_bytes = std::size_t{512} << 20;
  o.request_allowance_bytes = 1 << 20;
  ProcessPool pool(o);
  EXPECT_EQ(reply_of(pool, {"alloc", std::to_string(64 << 20)}), "allocated");
  // 1 GiB cannot fit in 512 MiB. The worker catches the failed allocation and answers, so running
  // out of memory here is an ordinary reply and not a death.
  EXPECT_EQ(reply_of(pool, {"alloc", std::to_string(std::size_t{1} << 30)}), "bad_alloc");
  // A request larger than the allowance gets a worker whose limit is raised by its size, and
  // that worker is not kept.
  const Outcome big = call(pool, {"echo", std::string(8 << 20, 'b')});
  EXPECT_EQ(big.ending, Outcome::Ending::replied);
  EXPECT_TRUE(pool.idle_pids().empty());
  EXPECT_EQ(reply_of(pool, {"echo"}), "echo");
}

TEST(ProcessPool, AWorkerOfARequestsOwnMayReplyWithAsMuchMoreAsTheRequest) {
  PoolOptions o = options(1);
  o.max_reply_bytes = 1 << 20;
  o.request_allowance_bytes = 1 << 20;
  ProcessPool pool(o);
  // Echoed, 4 MiB come back: past the reply bound, within it raised by the request's size.
  const std::string big(4 << 20, 'b');
  const Outcome echoed = call(pool, {"echo", big});
  ASSERT_EQ(echoed.ending, Outcome::Ending::replied) << echoed.ending_text();
  EXPECT_EQ(echoed.reply.at(1), big);
  // A small request is held to the bound itself, and a large one to the bound and its size.
  EXPECT_EQ(call(pool, {"reply", std::to_string(2 << 20)}).ending, Outcome::Ending::too_large);
  // The padding raises the bound from 1 MiB to a little over 5 MiB: a reply of 6 MiB is past it,
  // and the 4 MiB on the next line is within it.
  EXPECT_EQ(call(pool, {"reply", std::to_string(6 << 20), big}).ending, Outcome::Ending::too_large);
  EXPECT_EQ(call(pool, {"reply", std::to_string(4 << 20), big}).ending, Outcome::Ending::replied);
}

TEST(ProcessPool, TheSandboxRefusesWhatAReaderNeverNeeds) {
  // The process id in the name keeps test runs going on at the same time apart.
  const auto dir =
      std::filesystem::temp_directory_path() / ("workers-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto existing = dir / "existing";
  std::ofstream(existing) << "kept";
  struct Case {
    std::vector<std::string> request;
    bool allowed;
  };
  const Case cases[] = {
      {{"read", existing.string()}, true},
      {{"thread"}, true},
      {{"write", (dir / "new").string()}, false},
      {{"write", existing.string()}, false},
      {{"unlink", existing.string()}, false},
      {{"socket"}, false},
      {{"exec"}, false},
      {{"fork"}, false},
      {{"signal-parent"}, false},
  };
  // One worker takes all the cases. A refusal has to reach it as a failed call it can report; a
  // sandbox that killed the process instead would fail in reply_of().
  ProcessPool pool(options(1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request[0]);
    const std::string r = reply_of(pool, c.request);
    if (c.allowed) {
      EXPECT_TRUE(r == "allowed" || r == "ran") << r;
    } else {
      // rfind from position 0 is a starts-with test, as the error text after "refused" depends on
      // the system.
      EXPECT_EQ(r.rfind("refused", 0), 0u) << r;
    }
  }
  // Looks at the disk as well as the answers: a write let through would have created "new" or
  // emptied "existing", and an unlink would have removed it.
  EXPECT_FALSE(std::filesystem::exists(dir / "new"));
  std::ifstream in(existing);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "kept");
  std::filesystem::remove_all(dir);
}

TEST(ProcessPool, AnIdleWorkerKilledFromOutsideIsReplacedUnseen) {
  ProcessPool pool(options(1));
  const pid_t pid = std::stoi(reply_of(pool, {"pid"}));
  // Stops the test unless the pid is that of the one idle worker, so the kill below cannot hit
  // another process.
  ASSERT_EQ(pool.idle_pids(), std::vector<pid_t>{pid});
  ::kill(pid, SIGKILL);
  // Gives the kill time to take effect, so the next request meets a worker already dead.
  std::this_thread::sleep_for(50ms);
  const std::string next = reply_of(pool, {"pid"});
  EXPECT_NE(next, std::to_string(pid));
}

TEST(ProcessPool, AWorkerOutlivesTheThreadWhoseRequestStartedIt) {
  ProcessPool pool(options(1));
  std::string first;
  // The thread that caused the worker to start has ended after this line. On Linux a parent-death
  // signal follows the thread that forked and not the whole process, and the pause below leaves
  // time for such a kill to show.
  std::thread([&] { first = reply_of(pool, {"pid"}); }).join();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(reply_of(pool, {"pid"}), first);
}

TEST(ProcessPool, RequestsBeyondTheWorkersWaitInLine) {
  ProcessPool pool(options(2));
  std::atomic<std::size_t> most{0};
  std::atomic<int> replied{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      const Outcome o = call(pool, {"alloc", std::to_string(16 << 20)});
      if (o.ending == Outcome::Ending::replied) {
        ++replied;
      } else {
        ADD_FAILURE() << "ended " << static_cast<int>(o.ending) << ": " << o.ending_text();
      }
      // Sampled while other callers may still have requests under way, so more than two workers at
      // once could be seen here.
      std::size_t seen = pool.running();
      std::size_t m = most.load();
      // Raises the maximum without a lock. A failed exchange reloads m, so the loop ends once this
      // value is stored or another thread has stored one at least as high.
      while (seen > m && !most.compare_exchange_weak(m, seen)) {
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(replied.load(), 8);
  EXPECT_LE(most.load(), 2u);
}

TEST(ProcessPool, AStopEndsTheRequestsUnderWay) {
  std::stop_source stop;
  ProcessPool pool(options(1), stop.get_token());
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  // The 60 s limit is far beyond the 200 ms before the stop, so a time-out cannot be what ends the
  // call.
  const Outcome o = call(pool, {"sleep"}, 60s);
  stopper.join();
  EXPECT_EQ(o.ending, Outcome::Ending::stopped);
  EXPECT_EQ(call(pool, {"echo"}).ending, Outcome::Ending::stopped);
}

TEST(ProcessPool, AWorkerThatCannotStartIsReported) {
  struct Case {
    std::string executable;
    std::vector<std::string> arguments;
  };
  // The first cannot be executed at all. The second runs but never greets, so it fails only once
  // the 300 ms start timeout is over. Both are thrown to the caller and not returned as an
  // outcome.
  const Case cases[] = {{"/nonexistent/worker", {}}, {TEST_WORKER, {"silent"}}};
  for (const auto& c : cases) {
    PoolOptions o = options(1);
    o.executable = c.executable;
    o.arguments = c.arguments;
    o.start_timeout = 300ms;
    ProcessPool pool(o);
    EXPECT_THROW(call(pool, {"echo"}), platform::workers::WorkerStartFailed);
    EXPECT_EQ(pool.running(), 0u);
  }
}

}  // namespace
