/*
 * Routes log records from named loggers through one shared sink to the real destinations. A logger
 * from get_logger holds only the sink of root_sink, so it can be created before setup_logging
 * fills that sink and needs no change afterwards. The file, standard output and sinks given to
 * add_destination each get their own formatter from line_format. The failure functions read the
 * exception being handled, so they depend on being called within a catch block.
 */
#include "backend/logging.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <unistd.h>
#include <utf8.h>

#include <mutex>

#include "diagnostics/stacktrace.h"

namespace verquill::logging {
namespace {

// Level names as they stand in the log lines.
class LevelName : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      // Trace shares the name of debug, and whatever is not listed, critical included, falls to
      // the default.
      case spdlog::level::trace:
      case spdlog::level::debug:
        name = "DEBUG";
        break;
      case spdlog::level::info:
        name = "INFO";
        break;
      case spdlog::level::warn:
        name = "WARNING";
        break;
      case spdlog::level::err:
        name = "ERROR";
        break;
      default:
        name = "CRITICAL";
        break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelName>();
  }
};

// The message, with any invalid UTF-8 (from client-supplied text) replaced by U+FFFD so that
// every line of the log is valid UTF-8.
class Utf8Message : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    const char* begin = msg.payload.data();
    const char* end = begin + msg.payload.size();
    // Valid text, the usual case, is appended straight from the payload; only a broken message
    // pays for a second string.
    if (utf8::is_valid(begin, end)) {
      dest.append(begin, end);
      return;
    }
    std::string fixed;
    utf8::replace_invalid(begin, end, std::back_inserter(fixed));
    dest.append(fixed.data(), fixed.data() + fixed.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<Utf8Message>();
  }
};

std::unique_ptr<spdlog::formatter> line_format() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  // The flags have to be registered before set_pattern, which compiles the pattern and looks up %*
  // and %& at that moment.
  f->add_flag<LevelName>('*').add_flag<Utf8Message>('&');
  f->set_pattern("%Y-%m-%d %H:%M:%S,%e [%*] %n: %&");
  return f;
}

// Every logger writes through this one sink, which forwards each record to the destinations;
// each destination has its own lock.
std::shared_ptr<spdlog::sinks::dist_sink_st> root_sink() {
  static auto sink = std::make_shared<spdlog::sinks::dist_sink_st>();
  return sink;
}

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

// The error_code overloads turn an unreadable directory into "no" instead of an exception, so the
// upward search simply goes on.
bool is_source_root(const std::filesystem::path& dir) {
  std::error_code ec;
  return std::filesystem::is_regular_file(dir / "main.cpp", ec) &&
         std::filesystem::is_directory(dir / "backend", ec);
}

}  // namespace

std::filesystem::path _detect_base_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::filesystem::path dir = ec ? std::filesystem::current_path() : exe.parent_path();
  // For /srv/app/build/svc this tries /srv/app/build, /srv/app, /srv and /. The parent of the root
  // is the root itself, so without the break the loop would not end.
  for (auto p = dir; !p.empty(); p = p.parent_path()) {
    if (is_source_root(p)) return p;
    if (p == p.root_path()) break;
  }
  return dir;
}

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
  // Lookup and registration happen under one lock, because register_logger throws on a name that
  // is taken and two threads could otherwise both find it free.
  std::lock_guard lock(registry_mutex());
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, root_sink());
  logger->set_level(spdlog::level::debug);
  logger->flush_on(spdlog::level::trace);
  spdlog::register_logger(logger);
  return logger;
}

spdlog::logger& app() {
  // The lookup runs once; later calls skip the registry lock.
  static auto logger = get_logger("verquill");
  return *logger;
}

void setup_logging() {
  const auto log_path = _detect_base_dir() / "verquill.log";

  // The false means append: earlier log content survives a restart.
  auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(log_path.string(), false);
  file->set_formatter(line_format());
  file->set_level(spdlog::level::debug);

  auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  out->set_formatter(line_format());
  out->set_level(spdlog::level::info);

  auto root = root_sink();
  // This replaces the whole list, so a sink added before setup_logging is dropped; call
  // add_destination afterwards.
  root->set_sinks({file, out});
  root->set_level(spdlog::level::trace);

  // Failures inside the logging library itself go to standard error; the service goes on.
  spdlog::set_error_handler(
      [](const std::string& msg) { std::fprintf(stderr, "logging failure: %s\n", msg.c_str()); });

  get_logger("root")->info("Logging initialized. Writing to {}", log_path.string());
}

void add_destination(std::shared_ptr<spdlog::sinks::sink> sink) {
  sink->set_formatter(line_format());
  root_sink()->add_sink(std::move(sink));
}

std::string current_failure_report() {
  return platform::diagnostics::failure_report(std::current_exception());
}

std::string current_failure_message() {
  try {
    // Rethrowing is how the current exception gets a type to catch. With no exception being
    // handled, this ends the process through std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

void log_failure(spdlog::logger& logger, const std::string& message) {
  // The message is passed as an argument, not as the format, so braces in it are printed as they
  // are.
  logger.error("{}\n{}", message, current_failure_report());
}

}  // namespace verquill::logging
