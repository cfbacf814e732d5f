/*
 * Carries background jobs from start to expiry. JobExecutor::start registers a pending job and
 * queues a task that calls run, which executes the body and writes the outcome to the registry,
 * where get_job finds it by id. The in-memory registry guards its map with _lock, which is not
 * recursive: _cleanup_expired takes it itself, so callers must not hold it. The clock is read
 * outside that lock, so an injected one must bear calls from several threads at once.
 */
#include "backend/core/jobs.h"

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "backend/core/errors.h"
#include "backend/logging.h"

namespace verquill::core::jobs {

double wall_clock_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string new_job_id() {
  // The first 48 bits of a version 4 UUID are random; the version digit comes after them.
  thread_local std::random_device device;
  const std::uint64_t bits = (static_cast<std::uint64_t>(device()) << 32) | device();
  static const char* HEX = "0123456789abcdef";
  std::string id(12, '0');
  // Takes the hex digits from the top of the low 48 bits: i = 0 shifts by 44, i = 11 by 0. The
  // upper 16 bits go unused.
  for (int i = 0; i < 12; ++i) id[i] = HEX[(bits >> (44 - 4 * i)) & 0xF];
  return id;
}

InMemoryJobRegistry::InMemoryJobRegistry(Clock clock)
    : clock_(clock ? std::move(clock) : wall_clock_seconds) {}

std::string InMemoryJobRegistry::create_job() {
  std::string id = new_job_id();
  // Sweeping here too keeps a registry that nobody polls from growing without bound.
  _cleanup_expired();
  const double now = clock_();
  std::lock_guard lock(_lock);
  jobs_[id] = JobRecord{"pending", nullptr, std::nullopt, now, std::nullopt, std::nullopt};
  return id;
}

void InMemoryJobRegistry::complete_job(const std::string& job_id, Json result) {
  // Allocated before the lock is taken, and const so that readers can share it without the lock.
  auto shared = std::make_shared<const Json>(std::move(result));
  const double now = clock_();
  std::lock_guard lock(_lock);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return;
  it->second.status = "done";
  it->second.result = std::move(shared);
  it->second.finished_at = now;
}

void InMemoryJobRegistry::fail_job(const std::string& job_id, const std::string& error) {
  const double now = clock_();
  std::lock_guard lock(_lock);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return;
  it->second.status = "error";
  it->second.error = error;
  it->second.finished_at = now;
}

void InMemoryJobRegistry::update_job_progress(const std::string& job_id,
                                              const std::string& progress) {
  std::lock_guard lock(_lock);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end() || it->second.status != "pending") return;
  it->second.progress = progress;
}

std::optional<Json> InMemoryJobRegistry::get_job(const std::string& job_id) {
  _cleanup_expired();
  std::shared_ptr<const Json> result;
  Json reply;
  {
    std::lock_guard lock(_lock);
    auto it = jobs_.find(job_id);
    if (it == jobs_.end()) return std::nullopt;
    const JobRecord& r = it->second;
    reply["status"] = r.status;
    reply["progress"] = r.progress ? Json(*r.progress) : Json(nullptr);
    // Holds the place of the key: the JSON type keeps insertion order, so the result filled in
    // later still stands between progress and error.
    reply["result"] = nullptr;
    reply["error"] = r.error ? Json(*r.error) : Json(nullptr);
    // Sharing ownership keeps the result alive even if a sweep erases the job once the lock is
    // released.
    result = r.result;
  }
  // The result never changes after completion, so it is copied outside the lock.
  if (result) reply["result"] = *result;
  return reply;
}

std::size_t InMemoryJobRegistry::size() const {
  std::lock_guard lock(_lock);
  return jobs_.size();
}

void InMemoryJobRegistry::_cleanup_expired() {
  const double now = clock_();
  std::lock_guard lock(_lock);
  std::size_t removed = 0;
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    const auto& finished_at = it->second.finished_at;
    // Strictly greater: a job that ended at 1000 is still kept at 2800 and goes in the first sweep
    // after that. A pending job has no finished_at and is passed over.
    if (finished_at && now - *finished_at > _JOB_TTL_SECONDS) {
      it = jobs_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  if (removed > 0) logging::app().debug("Cleaned up {} expired job(s)", removed);
}

void InMemoryJobRegistry::remove_job(const std::string& job_id) {
  std::lock_guard lock(_lock);
  jobs_.erase(job_id);
}

JobExecutor::JobExecutor(JobRegistry& registry, std::size_t workers, std::size_t queue_limit,
                         std::stop_token stop)
    : registry_(registry), stop_(std::move(stop)), pool_(workers, queue_limit) {}

std::string JobExecutor::start(Job job) {
  if (draining_ || stop_.stop_requested()) throw ServiceStopping();
  // Registered before it is queued, because a worker may run and end the job before try_submit
  // returns, and an outcome for an unknown id would be lost.
  std::string job_id = registry_.create_job();
  const bool queued = pool_.try_submit([this, job_id, job = std::move(job)] { run(job_id, job); });
  if (!queued) {
    // No worker will end this job, and a pending job does not expire, so it would stay in the
    // registry.
    registry_.remove_job(job_id);
    // try_submit returns false both for a full queue and for a closed pool; the flag, read again
    // because draining may have begun since the first check, tells them apart.
    if (draining_) throw ServiceStopping();
    throw JobQueueFull();
  }
  return job_id;
}

void JobExecutor::run(const std::string& job_id, const Job& job) {
  const std::string name = "Job " + job_id + (job.label.empty() ? "" : " (" + job.label + ")");
  // A registry kept in a database can fail; the pool would drop the failure unseen.
  auto record = [&](auto&& write) {
    try {
      write();
    } catch (...) {
      logging::log_failure(logging::app(), name + ": its end was not recorded: " +
                                               logging::current_failure_message());
    }
  };
  try {
    throw_if_stopping(stop_);
    Json result = job.body(job_id);
    // `record` catches a failing write, so a body that succeeded does not fall into the handlers
    // below and get marked as failed.
    record([&] { registry_.complete_job(job_id, std::move(result)); });
    logging::app().info("{} completed for case {}", name, job.case_id);
  } catch (const DomainError& e) {
    record([&] { registry_.fail_job(job_id, e.what()); });
    logging::app().warn("{} failed: {}", name, e.what());
  } catch (...) {
    const std::string message = logging::current_failure_message();
    std::string error = job.error_prefix + message;
    if (job.on_failure) {
      const FailureReport report = job.on_failure(message);
      logging::log_failure(logging::app(), report.log);
      error = report.detail;
    } else {
      logging::log_failure(logging::app(), name + " failed: " + message);
    }
    record([&] { registry_.fail_job(job_id, error); });
    if (job.on_failure) logging::app().warn("{} failed: {}", name, error);
  }
}

bool JobExecutor::drain_until(std::chrono::steady_clock::time_point deadline) {
  // Set before the pool closes, so a start() that the closed pool refuses finds the flag and
  // reports ServiceStopping, not a full queue.
  draining_ = true;
  pool_.close();
  return pool_.wait_idle_until(deadline);
}

}  // namespace verquill::core::jobs
