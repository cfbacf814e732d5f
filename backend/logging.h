#pragma once
// Process-wide logging: one log file ("verquill.log" in the base directory) and standard output,
// one line format, named loggers that all write to both destinations.
//
//   2025-03-02 14:03:07,250 [INFO] root: Logging initialized. Writing to /srv/svc/verquill.log
//
// The file receives DEBUG and up, standard output INFO and up. Each destination writes one record
// at a time under its own lock and flushes it at once.
#include <spdlog/spdlog.h>

#include <filesystem>
#include <memory>
#include <string>

namespace verquill::logging {

// The base directory: the directory of the executable, or the root of the source tree (the
// directory holding main.cpp and backend/) when the executable lies inside one.
std::filesystem::path _detect_base_dir();

// Opens the log file and standard output as the destinations of every logger. Throws when the
// log file cannot be opened for appending.
void setup_logging();

// Adds a destination that receives every record from now on (for example a test's own sink).
void add_destination(std::shared_ptr<spdlog::sinks::sink> sink);

// A named logger writing to the process-wide destinations. Usable before setup_logging (records
// made before it go nowhere).
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

// The application logger "verquill".
spdlog::logger& app();

// Logs `message` at ERROR, followed on the next lines by the current exception's description and
// the stack it was thrown from. Call from inside a catch block.
void log_failure(spdlog::logger& logger, const std::string& message);

// The current exception's stack trace and description, as written by log_failure.
std::string current_failure_report();

// The message of the exception being handled (what()), for texts like "Failed: {e}".
std::string current_failure_message();

}  // namespace verquill::logging
