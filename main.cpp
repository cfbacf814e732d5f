// Verquill: AI advisors over the documents of a legal case, as an HTTP service.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "backend/advisors/retrieval/graph.h"
#include "backend/cases/case_store.h"
#include "backend/common/chunking.h"
#include "backend/common/embeddings.h"
#include "backend/common/llm.h"
#include "backend/common/openai_client.h"
#include "backend/common/thread_pool.h"
#include "backend/core/app.h"
#include "backend/core/errors.h"
#include "backend/core/jobs.h"
#include "backend/core/jobs_postgres.h"
#include "backend/core/scratch.h"
#include "backend/core/services.h"
#include "backend/ingestion/extraction.h"
#include "backend/ingestion/extraction_workers.h"
#include "backend/ingestion/pipeline.h"
#include "backend/logging.h"
#include "backend/settings.h"
#include "backend/web/web_app.h"
#include "diagnostics/stacktrace.h"
#include "http/server.h"
#include "system/allocator.h"
#include "vector_store/vector_store.h"

namespace {

using namespace verquill;

using Clock = std::chrono::steady_clock;

// Connections of the job registry to the database, with STORE_BACKEND=postgres.
constexpr std::size_t JOB_CONNECTIONS = 4;

// Stops the server on SIGINT or SIGTERM, and notes when the grace period that running work gets
// then ends. The signals are blocked in every thread and taken by this watcher with sigwait, so
// stopping runs as ordinary code.
class SignalWatcher {
 public:
  SignalWatcher(platform::http::Server& server, Clock::duration grace) {
    sigset_t set = signals();
    thread_ = std::thread([this, &server, grace, set] {
      int sig = 0;
      if (sigwait(&set, &sig) == 0 && sig != SIGUSR1) {
        logging::get_logger("http")->info("Shutting down (signal {})", sig);
        {
          std::lock_guard lock(mutex_);
          grace_end_ = Clock::now() + grace;
        }
        server.stop();
      }
    });
  }
  // The end of the grace period; now when no signal came (serving failed).
  Clock::time_point grace_end() const {
    std::lock_guard lock(mutex_);
    return grace_end_.value_or(Clock::now());
  }
  ~SignalWatcher() {
    pthread_kill(thread_.native_handle(), SIGUSR1);
    thread_.join();
  }
  static sigset_t signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    return set;
  }
  static void block_in_this_thread() {
    sigset_t set = signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Clock::time_point> grace_end_;
  std::thread thread_;  // last: it uses the members above
};

std::string key_ids(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& key : keys) out += (out.empty() ? "" : ", ") + platform::http::key_id(key);
  return out;
}

platform::http::ServerHooks server_hooks() {
  platform::http::ServerHooks hooks;
  auto access = logging::get_logger("http.access");
  auto error = logging::get_logger("http.error");
  auto general = logging::get_logger("http");
  hooks.on_access = [access](const platform::http::AccessRecord& r) {
    // A request made with an API key names the key by its id, never the key.
    access->info("{} {} \"{} {} {}\" {}", r.client, r.key_id.empty() ? "-" : "key:" + r.key_id,
                 r.method, r.target, r.version, r.status);
  };
  hooks.on_unhandled_failure = [error](const std::string& message) {
    logging::log_failure(*error, message);
  };
  hooks.on_info = [general](const std::string& message) { general->info("{}", message); };
  hooks.on_warning = [error](const std::string& message) { error->warn("{}", message); };
  return hooks;
}

// Serving failed after start-up (as opposed to a start-up failure).
struct ServingFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Lets the background jobs run until `grace_end`, then cancels those left (they end "error" with
// "Service stopping") and waits for them.
void finish_jobs(core::jobs::JobExecutor& jobs, std::stop_source& stopping,
                 Clock::time_point grace_end) {
  if (jobs.drain_until(grace_end)) return;
  logging::app().warn("Grace period over: cancelling the background jobs still running");
  stopping.request_stop();
  jobs.drain_until(Clock::time_point::max());
}

// Everything from configuration to serving; returns when the server has stopped and every
// background job has ended. The process-wide objects are made here, in the order they depend on
// each other, and handed down; they are destroyed in the reverse order: the server (its threads
// joined) before the jobs, the jobs before the scratch directory and the store.
void run_service() {
  const settings::Settings s = settings::load_settings();
  // Requested when the grace period ends: the work still running is cancelled, the calls to
  // OpenAI in flight included.
  std::stop_source stopping;
  const common::openai::SharedClient openai(s, stopping.get_token());
  const auto embedding_function =
      common::embeddings::choose_embedding_function(s.CHROMA_EMBED_MODEL, openai);
  const common::chunking::Chunker chunker(s.CHUNK_SIZE, s.CHUNK_OVERLAP);
  // Closed last: after the server and every background job have ended.
  cases::CaseStore case_store(cases::open_vector_store(s, s.CHROMA_PERSIST_DIR),
                              *embedding_function);
  const common::llm::ChatModels chat_models(s.LLM_MODEL, openai);
  const auto rag_graph = advisors::retrieval::build_rag_graph(case_store, chat_models, s.TOP_K);
  // Documents are read in worker processes of this same program; the workers still running at
  // the end of the grace period are killed.
  ingestion::ExtractionWorkersOptions worker_options;
  worker_options.executable = std::filesystem::read_symlink("/proc/self/exe");
  worker_options.workers = static_cast<std::size_t>(s.EXTRACT_WORKERS);
  worker_options.max_memory_bytes = static_cast<std::size_t>(s.EXTRACT_MAX_MEMORY_BYTES);
  worker_options.on_sandbox = [](bool filtered, const std::string& detail) {
    if (!filtered) {
      logging::app().warn("Extraction workers run without a system-call filter: {}", detail);
    }
  };
  ingestion::ExtractionWorkers extraction_workers(std::move(worker_options), stopping.get_token());
  logging::app().info("Documents are read in up to {} worker process(es), each within {} MiB",
                      extraction_workers.workers(), s.EXTRACT_MAX_MEMORY_BYTES >> 20);
  const ingestion::TextExtractor extractor(s, &extraction_workers);
  ingestion::Pipeline::Limits limits;
  limits.embed_workers = static_cast<std::size_t>(s.INGEST_EMBED_WORKERS);
  // Threads that read documents ahead (each waiting for a worker process while it extracts).
  limits.read_workers = std::clamp<std::size_t>(extraction_workers.workers(), 2, 16);
  limits.keep_originals = s.KEEP_ORIGINALS;
  const ingestion::Pipeline pipeline(case_store, chunker, extractor, limits);

  // With the PostgreSQL store, jobs live in its database, so that any instance answers for them.
  std::unique_ptr<platform::postgres::ConnectionPool> job_connections;
  std::unique_ptr<core::jobs::JobRegistry> job_registry;
  if (s.STORE_BACKEND == "postgres") {
    const platform::postgres::ConnectionOptions job_database{
        .connect_timeout = std::chrono::seconds(s.DATABASE_CONNECT_TIMEOUT_SECONDS),
        .statement_timeout = std::chrono::seconds(s.DATABASE_STATEMENT_TIMEOUT_SECONDS)};
    job_connections = std::make_unique<platform::postgres::ConnectionPool>(
        s.DATABASE_URL, JOB_CONNECTIONS, job_database);
    core::jobs::PostgresJobOptions job_options;
    job_options.stale_after_seconds = static_cast<double>(s.JOB_STALE_SECONDS);
    job_options.heartbeat_interval = std::chrono::milliseconds(s.JOB_STALE_SECONDS * 1000 / 6);
    auto shared = std::make_unique<core::jobs::PostgresJobRegistry>(*job_connections, job_options);
    shared->ensure_schema();
    logging::app().info("Background jobs are kept in the database (instance {})",
                        shared->instance_id());
    job_registry = std::move(shared);
  } else {
    job_registry = std::make_unique<core::jobs::InMemoryJobRegistry>();
  }

  core::ScratchDirectory scratch(std::filesystem::temp_directory_path());
  if (scratch.stale_removed() > 0) {
    logging::app().info("Removed {} temporary file(s) or folder(s) left by earlier runs",
                        scratch.stale_removed());
  }
  core::jobs::JobExecutor jobs(*job_registry, static_cast<std::size_t>(s.JOB_WORKERS),
                               static_cast<std::size_t>(s.JOB_QUEUE_LIMIT), stopping.get_token());
  const core::Services services{s,    case_store,           pipeline,      chat_models, rag_graph,
                                jobs, stopping.get_token(), scratch.path()};

  core::App app = core::create_app(services);
  logging::app().debug("Application assembled: {} routes", app.routes.routes().size());
  if (s.PORT < 0 || s.PORT > 65535) {
    throw std::runtime_error("PORT " + std::to_string(s.PORT) + " is not a valid port number");
  }
  platform::http::ServerOptions options;
  options.host = s.HOST;
  options.api_keys = s.API_KEYS;
  options.public_paths = {"/", "/api/version"};
  options.app_files = web::app_file;
  options.cors_allow_origins = s.CORS_ALLOW_ORIGINS;
  if (!s.API_KEYS.empty()) {
    logging::get_logger("http")->info("API keys required: {} key(s), ids {}", s.API_KEYS.size(),
                                      key_ids(s.API_KEYS));
  }
  options.port = static_cast<int>(s.PORT);
  options.max_body_bytes =
      static_cast<std::size_t>(std::max<std::int64_t>(0, s.MAX_REQUEST_BODY_BYTES));
  options.long_request_workers =
      static_cast<std::size_t>(std::max<std::int64_t>(1, s.LONG_REQUEST_WORKERS));
  options.max_connection_threads =
      static_cast<std::size_t>(std::max<std::int64_t>(4, s.HTTP_MAX_THREADS));
  options.head_timeout =
      std::chrono::seconds(std::max<std::int64_t>(1, s.HTTP_HEAD_TIMEOUT_SECONDS));
  options.max_head_bytes =
      static_cast<std::size_t>(std::max<std::int64_t>(1024, s.HTTP_MAX_HEAD_BYTES));
  options.max_connections_per_client =
      static_cast<std::size_t>(std::max<std::int64_t>(0, s.HTTP_MAX_CONNECTIONS_PER_CLIENT));
  options.upload_dir = scratch.path();
  const auto grace = std::chrono::seconds(s.SHUTDOWN_GRACE_SECONDS);
  options.shutdown_grace = grace;

  auto hooks = server_hooks();
  hooks.on_grace_expired = [&stopping] {
    logging::app().warn("Grace period over: cancelling the requests still running");
    stopping.request_stop();
  };
  platform::http::Server server(std::move(app.routes), std::move(app.info), options,
                                std::move(hooks));
  server.bind();
  SignalWatcher watcher(server, grace);
  std::optional<std::string> failure;
  try {
    server.serve();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  finish_jobs(jobs, stopping, watcher.grace_end());
  if (failure) throw ServingFailed(*failure);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: the allocator keeps to the service's work, not to the host's cores.
  const auto allocator = platform::system::bound_allocator();
  if (argc == 2 && std::string_view(argv[1]) == ingestion::EXTRACTION_WORKER_ARGUMENT) {
    return ingestion::serve_extraction_worker();
  }
  // Signals are taken by the watcher thread only; every thread started from here inherits the mask.
  SignalWatcher::block_in_this_thread();
  // Error replies are thrown as HttpError; they are answers, not failures to trace.
  platform::diagnostics::do_not_trace(typeid(platform::http::HttpError));
  platform::diagnostics::do_not_trace(typeid(core::CaseDeleted));
  platform::diagnostics::do_not_trace(typeid(core::ServiceStopping));
  platform::diagnostics::do_not_trace(typeid(core::JobQueueFull));
  platform::diagnostics::do_not_trace(typeid(core::InvalidRequest));
  platform::diagnostics::do_not_trace(typeid(core::InvalidIdentifier));
  platform::diagnostics::do_not_trace(typeid(core::CaseNotFound));
  platform::diagnostics::do_not_trace(typeid(core::NothingIndexed));
  platform::diagnostics::do_not_trace(typeid(core::DocumentNotFound));
  platform::diagnostics::do_not_trace(typeid(core::JobNotFound));
  try {
    logging::setup_logging();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Cannot set up logging: %s\n", e.what());
    return 1;
  }
  try {
    run_service();
  } catch (const ServingFailed& e) {
    logging::get_logger("http.error")->error("Serving failed: {}", e.what());
    std::fprintf(stderr, "Serving failed: %s\n", e.what());
    return 1;
  } catch (const settings::SettingsError& e) {
    std::fprintf(stderr, "Configuration error: %s\n", e.what());
    return 1;
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "Configuration error: %s\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    logging::log_failure(*logging::get_logger("root"), "Start-up failed");
    std::fprintf(stderr, "Start-up failed: %s\n", e.what());
    return 1;
  }
  // The server, its threads and every background job have ended.
  return 0;
}
