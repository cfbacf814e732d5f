#include "backend/ingestion/extraction_workers.h"

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <nlohmann/json.hpp>

#include "backend/core/errors.h"
#include "documents/pages.h"
#include "workers/pool.h"
#include "workers/worker.h"

namespace verquill::ingestion {
namespace {

using nlohmann::json;
using platform::documents::Document;
using platform::documents::ExtractionFailed;
using platform::documents::Limits;
using platform::documents::UnsupportedFormat;
using platform::workers::Message;
using platform::workers::Outcome;

// A worker that ran out of memory where no exception could say so (an allocation failure that
// aborts inside a library) exits with this status.
constexpr int OUT_OF_MEMORY_STATUS = 86;
// The time a worker gets past the document's own limit, to report it itself.
constexpr auto KILL_MARGIN = std::chrono::milliseconds(500);
// Requests up to this size share the pooled workers' limit; a larger one raises it.
constexpr std::size_t REQUEST_ALLOWANCE = std::size_t{64} << 20;

json limits_json(const Limits& l) {
  return {{"max_pages", l.max_pages},
          {"max_text_bytes", l.max_text_bytes},
          {"max_time_ms", l.max_time.count()},
          {"max_depth", l.max_depth},
          {"ocr", l.ocr},
          {"ocr_languages", l.ocr_languages}};
}

Limits limits_of(const json& j) {
  Limits l;
  l.max_pages = j.at("max_pages").get<std::size_t>();
  l.max_text_bytes = j.at("max_text_bytes").get<std::size_t>();
  l.max_time = std::chrono::milliseconds(j.at("max_time_ms").get<std::int64_t>());
  l.max_depth = j.at("max_depth").get<int>();
  l.ocr = j.at("ocr").get<bool>();
  l.ocr_languages = j.at("ocr_languages").get<std::string>();
  return l;
}

std::string seconds_text(std::chrono::milliseconds t) {
  return t.count() % 1000 == 0 ? std::to_string(t.count() / 1000) + " s"
                               : std::to_string(t.count()) + " ms";
}

std::string error_json(const char* kind, const std::string& message) {
  return json{{"error", kind}, {"message", message}}.dump(-1, ' ', false,
                                                          json::error_handler_t::replace);
}

// Request: "extract", the limits as JSON, the source, the bytes.
// Reply: a JSON head, then two parts per document: its text and its original bytes. The head is
// {"documents": [{"source", "format", "failure"}...]}.
Message extract_request(Message& request) {
  if (request.size() != 4) return {error_json("failed", "malformed request")};
  const Limits limits = limits_of(json::parse(request[1]));
  std::vector<Document> documents = platform::documents::extract(request[2], request[3], limits);
  std::string().swap(request[3]);
  json head = {{"documents", json::array()}};
  Message reply(1);
  reply.reserve(1 + 2 * documents.size());
  for (auto& d : documents) {
    head["documents"].push_back(
        {{"source", d.source}, {"format", d.format}, {"failure", d.failure}});
    reply.push_back(std::move(d.text));
    reply.push_back(std::move(d.original));
  }
  reply[0] = head.dump(-1, ' ', false, json::error_handler_t::replace);
  return reply;
}

// Request: "render", the limits as JSON, the page number, the resolution, the highlight ("" or
// "first last"), the bytes.
// Reply: {"width", "height", "dpi", "pages"} and the PNG; or {"error": "no_page", "page",
// "pages"}.
Message render_request(const Message& request) {
  if (request.size() != 6) return {error_json("failed", "malformed request")};
  const Limits limits = limits_of(json::parse(request[1]));
  const std::size_t page = std::stoull(request[2]);
  const int dpi = std::stoi(request[3]);
  std::optional<platform::documents::TextRange> highlight;
  if (!request[4].empty()) {
    const json range = json::parse(request[4]);
    highlight.emplace(range.at(0).get<std::size_t>(), range.at(1).get<std::size_t>());
  }
  try {
    platform::documents::PageImage image =
        platform::documents::render_page(request[5], page, dpi, highlight, limits);
    return {json{{"width", image.width},
                 {"height", image.height},
                 {"dpi", image.dpi},
                 {"pages", image.pages}}
                .dump(),
            std::move(image.png)};
  } catch (const platform::documents::PageNotFound& e) {
    return {json{{"error", "no_page"}, {"page", e.page()}, {"pages", e.pages()}}.dump()};
  }
}

// Request: "pages", the bytes. Reply: {"pages": n}.
Message pages_request(const Message& request) {
  if (request.size() != 2) return {error_json("failed", "malformed request")};
  return {json{{"pages", platform::documents::page_count(request[1])}}.dump()};
}

// Every reply that is not what was asked for is {"error": "unsupported"|"failed", "message"}.
Message handle(Message&& request) {
  try {
    if (request.empty()) return {error_json("failed", "malformed request")};
    if (request[0] == "extract") return extract_request(request);
    if (request[0] == "render") return render_request(request);
    if (request[0] == "pages") return pages_request(request);
    return {error_json("failed", "malformed request")};
  } catch (const UnsupportedFormat& e) {
    return {error_json("unsupported", e.what())};
  } catch (const ExtractionFailed& e) {
    return {error_json("failed", e.what())};
  } catch (const std::bad_alloc&) {
    return {error_json("failed", "over the memory limit")};
  } catch (const std::logic_error&) {  // a request whose numbers or JSON do not parse
    return {error_json("failed", "malformed request")};
  } catch (const json::exception&) {
    return {error_json("failed", "malformed request")};
  }
}

// abort() right after a failed allocation (as some libraries do when out of memory) leaves
// errno at ENOMEM: that ending is reported as memory rather than as a crash.
void on_abort(int) {
  if (errno == ENOMEM) ::_exit(OUT_OF_MEMORY_STATUS);
  ::signal(SIGABRT, SIG_DFL);
  ::raise(SIGABRT);
}

}  // namespace

ExtractionWorkers::ExtractionWorkers(ExtractionWorkersOptions options, std::stop_token stop)
    : workers_(std::max<std::size_t>(1, options.workers)) {
  platform::workers::PoolOptions pool;
  pool.executable = options.executable;
  pool.arguments = {EXTRACTION_WORKER_ARGUMENT};
  pool.max_workers = workers_;
  pool.address_space_bytes = options.max_memory_bytes;
  pool.request_allowance_bytes = REQUEST_ALLOWANCE;
  // A worker cannot make more text (and attachments' bytes, and page images) than it can hold.
  pool.max_reply_bytes = options.max_memory_bytes + REQUEST_ALLOWANCE;
  // A worker that kept much of what its documents took is replaced rather than kept big.
  pool.recycle_above_rss_bytes = std::max<std::size_t>(options.max_memory_bytes / 4, 64 << 20);
  auto on_sandbox = std::move(options.on_sandbox);
  auto told = std::make_shared<std::once_flag>();
  pool.on_start = [on_sandbox, told](pid_t, const Message& greeting) {
    if (!on_sandbox) return;
    std::call_once(*told, [&] {
      const bool filtered = greeting.size() > 1 && greeting[1].empty();
      on_sandbox(filtered, greeting.size() > 1 ? greeting[1] : "no greeting");
    });
  };
  pool_ = std::make_unique<platform::workers::ProcessPool>(std::move(pool), std::move(stop));
}

ExtractionWorkers::~ExtractionWorkers() = default;

Message ExtractionWorkers::call(const std::vector<std::string_view>& request,
                                std::chrono::milliseconds max_time) {
  Outcome outcome;
  try {
    outcome = pool_->call(request, max_time + KILL_MARGIN);
  } catch (const platform::workers::WorkerStartFailed& e) {
    throw ExtractionFailed(std::string("the extractor could not be started: ") + e.what());
  }
  switch (outcome.ending) {
    case Outcome::Ending::replied:
      break;
    case Outcome::Ending::stopped:
      throw core::ServiceStopping();
    case Outcome::Ending::timed_out:
      throw ExtractionFailed("over the time limit of " + seconds_text(max_time));
    case Outcome::Ending::too_large:
      throw ExtractionFailed("over the memory limit");
    case Outcome::Ending::died:
      if (outcome.exit_code == OUT_OF_MEMORY_STATUS)
        throw ExtractionFailed("over the memory limit");
      if (outcome.signal == SIGXCPU) {
        throw ExtractionFailed("over the time limit of " + seconds_text(max_time));
      }
      throw ExtractionFailed("the extractor crashed");
  }
  if (outcome.reply.empty()) throw ExtractionFailed("the extractor crashed");
  return std::move(outcome.reply);
}

namespace {

json head_of(const Message& reply) {
  json head;
  try {
    head = json::parse(reply.at(0));
  } catch (const std::exception&) {
    throw ExtractionFailed("the extractor crashed");
  }
  if (!head.is_object()) throw ExtractionFailed("the extractor crashed");
  if (head.contains("error") && head["error"] != "no_page") {
    const std::string message = head.value("message", "");
    if (head["error"] == "unsupported") throw UnsupportedFormat(message);
    throw ExtractionFailed(message);
  }
  return head;
}

}  // namespace

std::vector<Document> ExtractionWorkers::extract(std::string_view source, std::string_view bytes,
                                                 const Limits& limits) {
  const std::string limits_text = limits_json(limits).dump();
  Message reply = call({"extract", limits_text, source, bytes}, limits.max_time);
  const json head = head_of(reply);
  const json& listed = head.at("documents");
  if (reply.size() != 2 * listed.size() + 1) throw ExtractionFailed("the extractor crashed");
  std::vector<Document> documents;
  documents.reserve(listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    documents.push_back(Document{listed[i].value("source", ""), listed[i].value("format", ""),
                                 std::move(reply[2 * i + 1]), listed[i].value("failure", ""),
                                 std::move(reply[2 * i + 2])});
  }
  return documents;
}

platform::documents::PageImage ExtractionWorkers::render_page(
    std::string_view bytes, std::size_t page, int dpi,
    std::optional<std::pair<std::size_t, std::size_t>> highlight, const Limits& limits,
    const std::string& source) {
  const std::string limits_text = limits_json(limits).dump();
  const std::string page_text = std::to_string(page);
  const std::string dpi_text = std::to_string(dpi);
  const std::string highlight_text =
      highlight ? json::array({highlight->first, highlight->second}).dump() : std::string();
  try {
    Message reply =
        call({"render", limits_text, page_text, dpi_text, highlight_text, bytes}, limits.max_time);
    const json head = head_of(reply);
    if (head.contains("error")) {
      throw core::PageNotFound(source, head.value("page", page), head.value("pages", 0));
    }
    if (reply.size() != 2) throw ExtractionFailed("the extractor crashed");
    platform::documents::PageImage image;
    image.png = std::move(reply[1]);
    image.width = head.at("width").get<int>();
    image.height = head.at("height").get<int>();
    image.dpi = head.at("dpi").get<int>();
    image.pages = head.at("pages").get<std::size_t>();
    return image;
  } catch (const ExtractionFailed& e) {
    throw core::DocumentUnreadable(source, e.what());
  } catch (const json::exception&) {
    throw core::DocumentUnreadable(source, "the extractor crashed");
  }
}

std::size_t ExtractionWorkers::page_count(std::string_view bytes, const Limits& limits,
                                          const std::string& source) {
  try {
    const Message reply = call({"pages", bytes}, limits.max_time);
    return head_of(reply).at("pages").get<std::size_t>();
  } catch (const ExtractionFailed& e) {
    throw core::DocumentUnreadable(source, e.what());
  } catch (const json::exception&) {
    throw core::DocumentUnreadable(source, "the extractor crashed");
  }
}

int serve_extraction_worker() {
  // The service's fixed mapping threshold also fixes glibc's trim threshold at 128 KiB: a worker
  // would then give the top of its heap back after every document and fault it in again for the
  // next (a third of the time of a small document). A worker's memory is bounded by its limit
  // and it is replaced when it grows, so it keeps up to 8 MiB free at the top instead.
  if (!std::getenv("MALLOC_TRIM_THRESHOLD_")) ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
  ::signal(SIGABRT, on_abort);
  ::signal(SIGPIPE, SIG_IGN);
  const platform::workers::SandboxReport sandbox = platform::workers::enter_sandbox();
  return platform::workers::serve_requests({"extraction worker", sandbox.detail}, handle);
}

}  // namespace verquill::ingestion
