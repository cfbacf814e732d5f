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
// nothing else is affected. Pages of a PDF are rendered there too (render_page, page_count: see
// documents/pages.h), under the same limits.
//
// Thread safety: every member function may be called from any number of threads at once.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "documents/documents.h"
#include "documents/pages.h"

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

  // As platform::documents::extract(), in a worker (an attachment's original bytes come back
  // with it): throws UnsupportedFormat or ExtractionFailed (also for a worker that timed out,
  // ran out of memory or crashed), or core::ServiceStopping.
  std::vector<platform::documents::Document> extract(std::string_view source,
                                                     std::string_view bytes,
                                                     const platform::documents::Limits& limits);

  // As platform::documents::render_page(), in a worker: page `page` (from 1) of the PDF in
  // `bytes` as PNG at `dpi`, the words of `highlight` (code points [first, last) of that page's
  // text) marked. `limits` must be those the text was extracted with (OCR decides a page's
  // text). Throws core::PageNotFound for a page the document does not have;
  // core::DocumentUnreadable naming `source` for bytes that are no PDF, are encrypted or
  // corrupt, a page too large to render, and a worker that passed the time or memory limit or
  // crashed (the reasons extract() gives); core::ServiceStopping.
  platform::documents::PageImage render_page(
      std::string_view bytes, std::size_t page, int dpi = platform::documents::DEFAULT_RENDER_DPI,
      std::optional<std::pair<std::size_t, std::size_t>> highlight = std::nullopt,
      const platform::documents::Limits& limits = {}, const std::string& source = "document");

  // The number of pages of the PDF in `bytes`, read in a worker; throws as render_page() does.
  std::size_t page_count(std::string_view bytes, const platform::documents::Limits& limits = {},
                         const std::string& source = "document");

  std::size_t workers() const { return workers_; }

 private:
  // The reply to `request`, run within `max_time`; throws ExtractionFailed for a worker that
  // did not reply, core::ServiceStopping.
  std::vector<std::string> call(const std::vector<std::string_view>& request,
                                std::chrono::milliseconds max_time);

  std::unique_ptr<platform::workers::ProcessPool> pool_;
  std::size_t workers_;
};

// The argument that starts this executable as an extraction worker.
inline constexpr const char* EXTRACTION_WORKER_ARGUMENT = "extraction-worker";

// The worker's main: shuts the process in and serves extraction requests on descriptor 3 until
// the service closes it. Returns the process's exit status.
int serve_extraction_worker();

}  // namespace verquill::ingestion
