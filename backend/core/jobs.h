#pragma once
// The registry of background jobs, shared by every advisor, and the executor that runs them.
// JobRegistry is the interface; InMemoryJobRegistry keeps the jobs of this process, and
// PostgresJobRegistry (jobs_postgres.h) keeps them in a database that several service instances
// share. Every registry follows the same rules: a job expires _JOB_TTL_SECONDS after it ended
// (was completed or failed), however long it ran; a job still pending never expires. Expired
// jobs are swept when a job is looked up or created.
//
// Thread safety: every operation of every registry may be called from any thread; the in-memory
// registry guards its jobs with one mutex.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>

#include "backend/common/thread_pool.h"
#include "backend/core/errors.h"

namespace verquill::core::jobs {

using Json = nlohmann::ordered_json;

constexpr double _JOB_TTL_SECONDS = 1800.0;

struct JobRecord {
  std::string status;                   // "pending", "done" or "error"
  std::shared_ptr<const Json> result;   // null until completed
  std::optional<std::string> error;     // set when failed
  double created_at = 0;                // wall clock, seconds since the epoch
  std::optional<double> finished_at;    // when it ended; its lifetime counts from then
  std::optional<std::string> progress;  // last progress text posted while pending
};

// What every registry offers. Its clock (seconds since the epoch) is injectable, so tests can
// move time; the wall clock is the default. Operations on an unknown (or expired) id do nothing.
// A registry kept elsewhere than in memory may throw from any operation when its store fails.
class JobRegistry {
 public:
  using Clock = std::function<double()>;
  virtual ~JobRegistry() = default;

  // A new pending job's id.
  virtual std::string create_job() = 0;
  // Ends the job with its result, or with its error text.
  virtual void complete_job(const std::string& job_id, Json result) = 0;
  virtual void fail_job(const std::string& job_id, const std::string& error) = 0;
  // Kept only while the job is pending.
  virtual void update_job_progress(const std::string& job_id, const std::string& progress) = 0;
  // The status reply {status, progress, result, error}, or nullopt when the id is unknown/expired.
  virtual std::optional<Json> get_job(const std::string& job_id) = 0;
  // Forgets the job at once (one that never started).
  virtual void remove_job(const std::string& job_id) = 0;
  // The jobs held, expired ones not yet swept included.
  virtual std::size_t size() const = 0;
};

// The jobs of this process, in a map under one mutex.
class InMemoryJobRegistry final : public JobRegistry {
 public:
  explicit InMemoryJobRegistry(Clock clock = {});

  std::string create_job() override;
  void complete_job(const std::string& job_id, Json result) override;
  void fail_job(const std::string& job_id, const std::string& error) override;
  void update_job_progress(const std::string& job_id, const std::string& progress) override;
  std::optional<Json> get_job(const std::string& job_id) override;
  void remove_job(const std::string& job_id) override;
  std::size_t size() const override;

 private:
  void _cleanup_expired();

  Clock clock_;
  mutable std::mutex _lock;
  std::map<std::string, JobRecord> jobs_;
};

// The wall clock in seconds since the epoch: the default clock of every registry.
double wall_clock_seconds();

// A new job id: the first 12 hex digits of a random (version 4) UUID.
std::string new_job_id();

// A background job as a start route declares it.
struct Job {
  // Named in the job's log lines, "Job {id} ({label}) ...": the PII action, "archive"; empty
  // for a question.
  std::string label;
  std::string case_id;  // in "Job {id} completed for case {case_id}"
  // The work; its result completes the job.
  std::function<Json(const std::string& job_id)> body;
  // For a failure that is no core::DomainError: put before its message in the job's error...
  std::string error_prefix;
  // ...or, when set, what is logged (with the stack trace) and kept as the job's error instead
  // of "Job {id} failed: {message}" (then the failure is also logged as a warning with the
  // job's error).
  OnFailure on_failure;
};

// Runs background jobs on a fixed set of threads, over any registry; at most `queue_limit` jobs
// wait for a thread, "pending" with no progress. A job ends "done" with its body's result, or
// "error": with the message of a core::DomainError (the service stopping, a case not found),
// or as the job's declaration says for any other failure. Once `stop` is requested, a job that
// has not started yet fails with "Service stopping" without running.
class JobExecutor {
 public:
  JobExecutor(JobRegistry& registry, std::size_t workers, std::size_t queue_limit,
              std::stop_token stop);
  // Joins the workers; jobs still waiting are dropped (call drain_until first).
  ~JobExecutor() = default;

  JobRegistry& registry() const { return registry_; }

  // Creates a pending job and queues it; the job's id. Throws core::JobQueueFull when
  // `queue_limit` jobs are waiting, core::ServiceStopping once draining began; either way no job
  // is left behind.
  std::string start(Job job);
  // Takes no new job from now on and waits for the jobs queued or running to end, until
  // `deadline`; true when they all ended.
  bool drain_until(std::chrono::steady_clock::time_point deadline);

 private:
  void run(const std::string& job_id, const Job& job);

  JobRegistry& registry_;
  std::stop_token stop_;
  std::atomic<bool> draining_{false};
  common::ThreadPool pool_;  // last: its workers go before the members they use
};

}  // namespace verquill::core::jobs
