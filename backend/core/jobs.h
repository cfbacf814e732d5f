#pragma once
// The in-memory registry of background jobs, shared by every advisor. A job expires
// _JOB_TTL_SECONDS after it ended (was completed or failed), however long it ran; a job still
// pending never expires. Expired jobs are swept when a job is looked up or created.
//
// Thread safety: every operation may be called from any thread; one mutex guards the registry.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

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

// A registry with its own clock (seconds since the epoch); the process-wide one below uses the
// wall clock.
class JobRegistry {
 public:
  using Clock = std::function<double()>;
  explicit JobRegistry(Clock clock = {});

  std::string create_job();
  void complete_job(const std::string& job_id, Json result);
  void fail_job(const std::string& job_id, const std::string& error);
  void update_job_progress(const std::string& job_id, const std::string& progress);
  // The status reply {status, progress, result, error}, or nullopt when the id is unknown/expired.
  std::optional<Json> get_job(const std::string& job_id);
  std::size_t size() const;

 private:
  void _cleanup_expired();

  Clock clock_;
  mutable std::mutex _lock;
  std::map<std::string, JobRecord> jobs_;
};

// A new job id: the first 12 hex digits of a random (version 4) UUID.
std::string new_job_id();

// The process-wide registry.
JobRegistry& registry();

std::string create_job();
void complete_job(const std::string& job_id, Json result);
void fail_job(const std::string& job_id, const std::string& error);
void update_job_progress(const std::string& job_id, const std::string& progress);
std::optional<Json> get_job(const std::string& job_id);

// Runs `work` on a detached thread of its own (a background job). Nothing joins it; at exit the
// process ends without waiting for it (see abandon_background_work).
void start_background(std::function<void()> work);
// Background threads still running.
std::size_t background_running();

}  // namespace verquill::core::jobs
