#pragma once
// Extraction in worker processes. Poppler, libxml2, GMime and Tesseract cannot be interrupted
// and may take any memory on a hostile or broken file, so every document that needs one of
// them is read in a worker process: this same executable started as "verquill
// extraction-worker" (see serve_extraction_worker), shut in by a system-call filter and held to
// the extraction limits:
//   - its time: the worker is killed when the document (with all its attachments) has taken
//     `max_time` and half a second more;
//   - its memory: an address-space limit of `max_memory_bytes` (raised by the size of a
//     document larger than 64 MiB, which gets a worker of its own);
//   - at most `workers` documents are read at once; other callers wait for a free worker.
// A worker that dies, runs out of time or memory is replaced; its document fails with the
// reason ("over the time limit of N s", "over the memory limit", "the extractor crashed") and
// nothing else is affected.
//
// Thread safety: extract() may be called from any number of threads at once.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "documents/documents.h"

namespace platform::workers {
class ProcessPool;
}

namespace verquill::ingestion {

struct ExtractionWorkersOptions {
  std::filesystem::path executable;  // this program
  std::size_t workers = 2;
  std::size_t max_memory_bytes = std::size_t{1} << 30;
  // Hears once whether the workers could install their system-call filter, and why not.
  std::function<void(bool filtered, const std::string& detail)> on_sandbox{};
};

class ExtractionWorkers {
 public:
  // Extractions under way end with core::ServiceStopping once `stop` is triggered.
  ExtractionWorkers(ExtractionWorkersOptions options, std::stop_token stop);
  ~ExtractionWorkers();
  ExtractionWorkers(const ExtractionWorkers&) = delete;
  ExtractionWorkers& operator=(const ExtractionWorkers&) = delete;

  // As platform::documents::extract(), in a worker: throws UnsupportedFormat or
  // ExtractionFailed (also for a worker that timed out, ran out of memory or crashed), or
  // core::ServiceStopping.
  std::vector<platform::documents::Document> extract(std::string_view source,
                                                     std::string_view bytes,
                                                     const platform::documents::Limits& limits);

  std::size_t workers() const { return workers_; }

 private:
  std::unique_ptr<platform::workers::ProcessPool> pool_;
  std::size_t workers_;
};

// The argument that starts this executable as an extraction worker.
inline constexpr const char* EXTRACTION_WORKER_ARGUMENT = "extraction-worker";

// The worker's main: shuts the process in and serves extraction requests on descriptor 3 until
// the service closes it. Returns the process's exit status.
int serve_extraction_worker();

}  // namespace verquill::ingestion
