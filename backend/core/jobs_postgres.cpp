#include "backend/core/jobs_postgres.h"

#include <charconv>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <system_error>

#include "backend/core/errors.h"
#include "backend/logging.h"
#include "postgres/connection.h"
#include "postgres/pool.h"

namespace verquill::core::jobs {
namespace {

namespace pg = platform::postgres;

constexpr const char* STOPPED_ERROR = "Service instance stopped";

// The key of the advisory lock that lets one instance at a time create the schema ("verquill").
constexpr std::int64_t SCHEMA_LOCK_KEY = 0x7665727175696c6c;

const char* const SCHEMA[] = {
    R"(CREATE TABLE IF NOT EXISTS jobs (
         id text PRIMARY KEY,
         status text NOT NULL CHECK (status IN ('pending', 'done', 'error')),
         progress text,
         result json,
         error text,
         created_at timestamptz NOT NULL,
         finished_at timestamptz,
         owner_instance text NOT NULL,
         heartbeat_at timestamptz NOT NULL))",
    // The sweep's two ways to find expired jobs.
    "CREATE INDEX IF NOT EXISTS jobs_finished_at ON jobs (finished_at) "
    "WHERE finished_at IS NOT NULL",
    "CREATE INDEX IF NOT EXISTS jobs_pending_heartbeat ON jobs (heartbeat_at) "
    "WHERE status = 'pending'",
    // The heartbeat's pending jobs of one instance.
    "CREATE INDEX IF NOT EXISTS jobs_pending_owner ON jobs (owner_instance) "
    "WHERE status = 'pending'",
};

struct Statement {
  const char* name;
  const char* sql;
};

// Times are bound as seconds since the epoch ($n::float8), taken from the registry's clock.
//
// Ended jobs expire once their lifetime has passed ($1: now minus the lifetime). So do pending
// jobs whose owner stopped heartbeating a lifetime before it went stale ($2: $1 minus the stale
// limit), which nobody looked up since: a lookup would have failed them once stale, and they
// would have expired a lifetime later. Without this the table would keep them for ever.
const Statement SWEEP{"verquill_jobs_sweep",
                      "DELETE FROM jobs WHERE finished_at < to_timestamp($1::float8) "
                      "OR (status = 'pending' AND heartbeat_at < to_timestamp($2::float8))"};

const Statement INSERT{
    "verquill_jobs_insert",
    "INSERT INTO jobs (id, status, created_at, owner_instance, heartbeat_at) "
    "VALUES ($1, 'pending', to_timestamp($2::float8), $3, to_timestamp($2::float8)) "
    "ON CONFLICT (id) DO NOTHING"};

const Statement COMPLETE{"verquill_jobs_complete",
                         "UPDATE jobs SET status = 'done', result = $2::json, "
                         "finished_at = to_timestamp($3::float8) WHERE id = $1"};

const Statement FAIL{"verquill_jobs_fail",
                     "UPDATE jobs SET status = 'error', error = $2, "
                     "finished_at = to_timestamp($3::float8) WHERE id = $1"};

const Statement PROGRESS{"verquill_jobs_progress",
                         "UPDATE jobs SET progress = $2 WHERE id = $1 AND status = 'pending'"};

// The job's reply, failing it first when it is pending with a heartbeat older than $4. The
// second branch reads the row as it was before the UPDATE, so it stands in only when the UPDATE
// touched nothing.
const Statement LOOK_UP{
    "verquill_jobs_look_up",
    "WITH stopped AS ("
    "  UPDATE jobs SET status = 'error', error = $2, finished_at = to_timestamp($3::float8)"
    "  WHERE id = $1 AND status = 'pending' AND heartbeat_at < to_timestamp($4::float8)"
    "  RETURNING status, progress, result, error) "
    "SELECT status, progress, result, error FROM stopped "
    "UNION ALL "
    "SELECT status, progress, result, error FROM jobs "
    "WHERE id = $1 AND NOT EXISTS (SELECT FROM stopped)"};

const Statement REMOVE{"verquill_jobs_remove", "DELETE FROM jobs WHERE id = $1"};

const Statement COUNT{"verquill_jobs_count", "SELECT count(*) FROM jobs"};

const Statement HEARTBEAT{"verquill_jobs_heartbeat",
                          "UPDATE jobs SET heartbeat_at = to_timestamp($2::float8) "
                          "WHERE owner_instance = $1 AND status = 'pending'"};

// A database that cannot be reached is the service's DatabaseUnavailable (logged with its detail).
[[noreturn]] void rethrow_unavailable(const pg::PgError& e) {
  if (!pg::is_unavailable(e)) throw;
  logging::app().warn("Job registry: database unavailable: {}", e.what());
  throw DatabaseUnavailable();
}

pg::Result run(pg::Connection& conn, const Statement& statement,
               std::initializer_list<pg::Param> params = {}) {
  try {
    conn.prepare(statement.name, statement.sql);
    return conn.execute_prepared(statement.name, params);
  } catch (const pg::PgError& e) {
    rethrow_unavailable(e);
  }
}

// The shortest text that reads back as the same double.
std::string seconds_text(double seconds) {
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, seconds);
  if (ec != std::errc()) throw std::logic_error("a time that does not format");
  return std::string(buffer, end);
}

std::string new_instance_id() {
  std::random_device device;
  static const char* HEX = "0123456789abcdef";
  std::string id;
  for (int word = 0; word < 4; ++word) {
    const std::uint32_t bits = device();
    for (int i = 0; i < 8; ++i) id += HEX[(bits >> (28 - 4 * i)) & 0xF];
  }
  return id;
}

void sweep(pg::Connection& conn, double now, double stale_after_seconds) {
  const std::string ended_before = seconds_text(now - _JOB_TTL_SECONDS);
  const std::string silent_before = seconds_text(now - _JOB_TTL_SECONDS - stale_after_seconds);
  const auto swept = run(conn, SWEEP, {ended_before, silent_before}).affected_rows();
  if (swept > 0) logging::app().debug("Cleaned up {} expired job(s)", swept);
}

}  // namespace

PostgresJobRegistry::PostgresJobRegistry(pg::ConnectionPool& pool, Options options)
    : pool_(pool),
      clock_(options.clock ? std::move(options.clock) : wall_clock_seconds),
      stale_after_seconds_(options.stale_after_seconds),
      heartbeat_interval_(options.heartbeat_interval),
      acquire_timeout_(options.acquire_timeout),
      instance_id_(new_instance_id()) {
  if (!(stale_after_seconds_ > 0)) {
    throw std::invalid_argument("the stale limit of job heartbeats must be positive");
  }
  if (heartbeat_interval_.count() < 0 ||
      std::chrono::duration<double>(heartbeat_interval_).count() >= stale_after_seconds_) {
    throw std::invalid_argument("job heartbeats must come more often than their stale limit");
  }
  if (heartbeat_interval_.count() > 0) {
    heartbeat_thread_ = std::jthread([this](std::stop_token stop) { heartbeat_loop(stop); });
  }
}

PostgresJobRegistry::~PostgresJobRegistry() {
  if (heartbeat_thread_.joinable()) {
    heartbeat_thread_.request_stop();
    heartbeat_thread_.join();
  }
}

pg::ConnectionPool::Lease PostgresJobRegistry::connection() const {
  try {
    return pool_.acquire(acquire_timeout_);
  } catch (const pg::PgError& e) {
    rethrow_unavailable(e);
  }
}

void PostgresJobRegistry::ensure_schema() {
  auto conn = connection();
  pg::Transaction transaction(*conn);
  conn->execute("SELECT pg_advisory_xact_lock($1)", {SCHEMA_LOCK_KEY});
  for (const char* statement : SCHEMA) conn->execute(statement);
  transaction.commit();
}

void PostgresJobRegistry::heartbeat() {
  const std::string now = seconds_text(clock_());
  auto conn = connection();
  run(*conn, HEARTBEAT, {instance_id_, now});
}

void PostgresJobRegistry::heartbeat_loop(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(wake_mutex_);
      if (wake_.wait_for(lock, stop, heartbeat_interval_, [&] { return stop.stop_requested(); })) {
        return;
      }
    }
    try {
      heartbeat();
    } catch (...) {
      // The next round tries again; jobs go stale only when rounds fail for the whole limit.
      logging::app().warn("Job heartbeat of instance {} failed: {}", instance_id_,
                          logging::current_failure_message());
    }
  }
}

std::string PostgresJobRegistry::create_job() {
  const double now = clock_();
  const std::string now_text = seconds_text(now);
  auto conn = connection();
  // Sweeping here too keeps a table that nobody polls from growing without bound.
  sweep(*conn, now, stale_after_seconds_);
  // Ids are random: one already taken (by any instance) is drawn again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string id = new_job_id();
    if (run(*conn, INSERT, {id, now_text, instance_id_}).affected_rows() == 1) return id;
  }
  throw std::runtime_error("no free job id after 8 attempts");
}

void PostgresJobRegistry::complete_job(const std::string& job_id, Json result) {
  // Text that is not valid UTF-8 is replaced rather than refused: the job must end either way.
  const std::string text = result.dump(-1, ' ', false, Json::error_handler_t::replace);
  const std::string now = seconds_text(clock_());
  auto conn = connection();
  run(*conn, COMPLETE, {job_id, text, now});
}

void PostgresJobRegistry::fail_job(const std::string& job_id, const std::string& error) {
  const std::string now = seconds_text(clock_());
  auto conn = connection();
  run(*conn, FAIL, {job_id, error, now});
}

void PostgresJobRegistry::update_job_progress(const std::string& job_id,
                                              const std::string& progress) {
  auto conn = connection();
  run(*conn, PROGRESS, {job_id, progress});
}

std::optional<Json> PostgresJobRegistry::get_job(const std::string& job_id) {
  const double now = clock_();
  const std::string now_text = seconds_text(now);
  const std::string silent_before = seconds_text(now - stale_after_seconds_);
  pg::Result row(nullptr);
  {
    auto conn = connection();
    sweep(*conn, now, stale_after_seconds_);
    row = run(*conn, LOOK_UP, {job_id, STOPPED_ERROR, now_text, silent_before});
  }
  if (row.rows() == 0) return std::nullopt;
  Json reply;
  reply["status"] = row.get_text(0, 0);
  const auto progress = row.get_optional_text(0, 1);
  reply["progress"] = progress ? Json(*progress) : Json(nullptr);
  reply["result"] = nullptr;
  const auto error = row.get_optional_text(0, 3);
  reply["error"] = error ? Json(*error) : Json(nullptr);
  if (!row.is_null(0, 2)) reply["result"] = Json::parse(row.get_text(0, 2));
  return reply;
}

void PostgresJobRegistry::remove_job(const std::string& job_id) {
  auto conn = connection();
  run(*conn, REMOVE, {job_id});
}

std::size_t PostgresJobRegistry::size() const {
  auto conn = connection();
  return static_cast<std::size_t>(run(*conn, COUNT).get_int64(0, 0));
}

}  // namespace verquill::core::jobs
