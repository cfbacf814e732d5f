// Verquill: AI advisors over the documents of a legal case, as an HTTP service.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "backend/advisors/retrieval/graph.h"
#include "backend/common/chunking.h"
#include "backend/common/embeddings.h"
#include "backend/core/app.h"
#include "backend/core/jobs.h"
#include "backend/core/storage.h"
#include "backend/logging.h"
#include "backend/settings.h"
#include "diagnostics/stacktrace.h"
#include "http/server.h"

namespace {

using namespace verquill;

// Stops the server on SIGINT or SIGTERM. The signals are blocked in every thread and taken by
// this watcher with sigwait, so stopping runs as ordinary code.
class SignalWatcher {
 public:
  explicit SignalWatcher(platform::http::Server& server) {
    sigset_t set = signals();
    thread_ = std::thread([&server, set] {
      int sig = 0;
      if (sigwait(&set, &sig) == 0 && sig != SIGUSR1) {
        logging::get_logger("http")->info("Shutting down (signal {})", sig);
        server.stop();
      }
    });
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
  std::thread thread_;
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

// Ends the process without destroying the process-wide objects that background jobs still use.
[[noreturn]] void end_process(int status) {
  if (const auto running = core::jobs::background_running(); running > 0) {
    logging::app().warn("Stopping with {} background job(s) still running; they are abandoned",
                        running);
  }
  std::fflush(nullptr);
  std::_Exit(status);
}

// Everything from configuration to serving; returns when the server has stopped.
void run_service() {
  settings::load_settings();
  const auto& s = settings::get();
  common::embeddings::choose_embedding_function();
  common::chunking::init_text_splitter(s.CHUNK_SIZE, s.CHUNK_OVERLAP);
  core::storage::open_store(s.CHROMA_PERSIST_DIR);
  advisors::retrieval::init_rag_graph();

  core::App app = core::create_app();
  logging::app().debug("Application assembled: {} routes", app.routes.routes().size());
  if (s.PORT < 0 || s.PORT > 65535) {
    throw std::runtime_error("PORT " + std::to_string(s.PORT) + " is not a valid port number");
  }
  platform::http::ServerOptions options;
  options.host = s.HOST;
  options.api_keys = s.API_KEYS;
  options.public_paths = {"/", "/api/version"};
  options.cors_allow_origins = s.CORS_ALLOW_ORIGINS;
  if (!s.API_KEYS.empty()) {
    logging::get_logger("http")->info("API keys required: {} key(s), ids {}", s.API_KEYS.size(),
                                      key_ids(s.API_KEYS));
  }
  options.port = static_cast<int>(s.PORT);
  options.max_body_bytes = static_cast<std::size_t>(std::max<std::int64_t>(0, s.MAX_REQUEST_BODY_BYTES));
  options.long_request_workers = static_cast<std::size_t>(std::max<std::int64_t>(1, s.LONG_REQUEST_WORKERS));
  options.max_connection_threads = static_cast<std::size_t>(std::max<std::int64_t>(4, s.HTTP_MAX_THREADS));
  options.head_timeout = std::chrono::seconds(std::max<std::int64_t>(1, s.HTTP_HEAD_TIMEOUT_SECONDS));
  options.max_head_bytes = static_cast<std::size_t>(std::max<std::int64_t>(1024, s.HTTP_MAX_HEAD_BYTES));
  options.max_connections_per_client =
      static_cast<std::size_t>(std::max<std::int64_t>(0, s.HTTP_MAX_CONNECTIONS_PER_CLIENT));

  platform::http::Server server(std::move(app.routes), std::move(app.info), options, server_hooks());
  server.bind();
  SignalWatcher watcher(server);
  try {
    server.serve();
  } catch (const std::exception& e) {
    throw ServingFailed(e.what());
  }
}

}  // namespace

int main() {
  // Signals are taken by the watcher thread only; every thread started from here inherits the mask.
  SignalWatcher::block_in_this_thread();
  // Error replies are thrown as HttpError; they are answers, not failures to trace.
  platform::diagnostics::do_not_trace(typeid(platform::http::HttpError));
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
    end_process(1);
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
  // The server and its threads are gone. Background jobs still running are abandoned with the
  // process: ending here, without destroying the process-wide objects they use, means none of
  // them can touch freed state.
  end_process(0);
}
