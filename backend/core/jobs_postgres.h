#pragma once
// The job registry kept in PostgreSQL, for service instances that share one database: a job
// created on one instance can be polled, completed or failed on any other. It follows the rules
// of every JobRegistry (see jobs.h) and gives the same status replies as the in-memory one.
//
// The jobs live in one table, `jobs`, made by ensure_schema(). Each registry object is an
// instance with a random id; a job records the instance that created it as its owner. The owner
// proves it is alive by refreshing the heartbeat of its pending jobs: a background thread the
// registry owns calls heartbeat() every `heartbeat_interval` (joined by the destructor), so the
// rest of the service has nothing to remember. A pending job whose heartbeat is older than
// `stale_after_seconds` belongs to an instance that stopped before the job ended: the lookup
// that finds it so (on any instance) fails it with "Service instance stopped", in one UPDATE,
// so that it is reported, and then expires, like any other failed job. One that nobody looks up
// is swept once the stale limit and a lifetime have passed since its last heartbeat, as though
// it had been found stale in time. An owner that was only slow may still complete such a job,
// as completing a failed job does in any registry.
//
// Times come from the registry's clock (seconds since the epoch), never from the server's, so
// that a test can move them; instances sharing a database should have their clocks in step
// within a small part of the stale limit.
//
// Results are stored as `json` (kept as written), not `jsonb`, whose objects come back with
// their keys reordered: a reply must carry the result exactly as it was given.
//
// Every statement is bounded by the timeouts of the pool's connections (see
// platform::postgres::ConnectionOptions): a database that cannot be reached, or stops answering,
// makes an operation throw DatabaseUnavailable within them (no connection free in time counts
// too; ensure_schema() throws the PgError itself). A change whose statement got no answer may or
// may not have been made.
//
// Thread safety: every operation may be called from any thread; each takes a connection from
// the pool for its statements and holds no lock of its own. The pool must outlive the registry.
// Other database failures throw platform::postgres::PgError.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "backend/core/jobs.h"
#include "postgres/pool.h"

namespace verquill::core::jobs {

// How a PostgresJobRegistry keeps time and heartbeats.
struct PostgresJobOptions {
  // The wall clock when empty. The heartbeat thread calls it too, so it must be thread-safe.
  JobRegistry::Clock clock;
  double stale_after_seconds = 30;  // a pending job's heartbeat older than this is stale
  // How often the background thread refreshes the instance's heartbeats; zero starts no thread,
  // and then the owner calls heartbeat() itself. Must be well below the stale limit.
  std::chrono::milliseconds heartbeat_interval = std::chrono::seconds(5);
  // How long an operation waits for a free connection of the pool.
  std::chrono::milliseconds acquire_timeout = std::chrono::seconds(10);
};

class PostgresJobRegistry final : public JobRegistry {
 public:
  using Options = PostgresJobOptions;

  // Touches no table yet (call ensure_schema() once first); starts the heartbeat thread. Throws
  // std::invalid_argument for a stale limit that is not positive or not above the interval.
  explicit PostgresJobRegistry(platform::postgres::ConnectionPool& pool, Options options = {});
  // Stops and joins the heartbeat thread. The jobs stay in the table; those still pending are
  // reported stopped once their heartbeat goes stale.
  ~PostgresJobRegistry() override;
  PostgresJobRegistry(const PostgresJobRegistry&) = delete;
  PostgresJobRegistry& operator=(const PostgresJobRegistry&) = delete;

  // Creates the `jobs` table and its indexes when they are missing (a table already there is
  // taken as it is). Safe to call from several instances at once.
  void ensure_schema();

  // Marks every pending job of this instance alive as of now.
  void heartbeat();

  // This instance's id (32 hex digits), recorded as the owner of the jobs it creates.
  const std::string& instance_id() const { return instance_id_; }

  std::string create_job() override;
  void complete_job(const std::string& job_id, Json result) override;
  void fail_job(const std::string& job_id, const std::string& error) override;
  void update_job_progress(const std::string& job_id, const std::string& progress) override;
  // Fails the job first when it is pending and its heartbeat is stale.
  std::optional<Json> get_job(const std::string& job_id) override;
  void remove_job(const std::string& job_id) override;
  std::size_t size() const override;

 private:
  platform::postgres::ConnectionPool::Lease connection() const;
  void heartbeat_loop(std::stop_token stop);

  platform::postgres::ConnectionPool& pool_;
  const Clock clock_;
  const double stale_after_seconds_;
  const std::chrono::milliseconds heartbeat_interval_;
  const std::chrono::milliseconds acquire_timeout_;
  const std::string instance_id_;
  std::mutex wake_mutex_;
  std::condition_variable_any wake_;  // only to wake the heartbeat thread when it must stop
  std::jthread heartbeat_thread_;     // last: it stops before the members it uses go
};

}  // namespace verquill::core::jobs
