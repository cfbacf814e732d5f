// Hostile documents against the service binary, over HTTP, with the fake OpenAI server as its
// peer (tests/support/hostile makes the documents).
//
//   hostile_bench documents [--rounds 3] [--timeout 3] [--cap 30] [--only NAME]
//   hostile_bench latency   [--rounds 3] [--timeout 3] [--cap 30] [--uploads 64]
//                           [--http-threads N]
//
// documents: each hostile document is posted to a fresh service (EXTRACT_TIMEOUT_SECONDS
// --timeout, EXTRACT_MAX_MEMORY_BYTES 512 MiB, ZIP_MAX_CHUNKS 1000); printed per round and as
// the median of the rounds: the status and detail, the seconds to answer against --timeout + 1,
// and the rise of the service's peak resident memory (VmHWM) over its resident memory before the
// upload. A client waits --cap seconds at most: a document not answered by then is reported as
// a time-out, and its service is killed.
//
// latency: a fresh service receives --uploads fan-out PDFs at once (each from its own
// connection) while one client loops GET /api/version; the p50 and p99 of those requests over
// the time the uploads take (at most --cap seconds) are printed against the 20 ms goal, with the
// medians of the rounds.
//
// VERQUILL_SERVICE_BINARY runs another build of the service (see tests/support/service).
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_args.h"
#include "fake_openai/fake_openai.h"
#include "hostile/hostile_documents.h"
#include "service/service_process.h"

namespace {

using bench::median;
using bench::option;
using bench::text_option;

using testsupport::ServiceProcess;
using Clock = std::chrono::steady_clock;

constexpr double MIB = 1024.0 * 1024.0;
constexpr double LATENCY_GOAL_MS = 20;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A field of /proc/<pid>/status, in bytes ("VmRSS", "VmHWM"); 0 once the process is gone.
double status_bytes(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) * 1024.0;
  }
  return 0;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

struct Document {
  std::string filename;
  std::function<std::string()> make;
  std::string path = "/advisors/retrieval/store_document/";
  std::string field = "document";
};

const std::string BOTTOM = "Privileged memorandum at the bottom";
const std::string WIDE = "Zeugenaussage \xE2\x80\x93 M\xC3\xBCller \xF0\x9D\x84\x9E";

const std::vector<Document>& documents() {
  static const std::vector<Document> all = {
      {"fanout.pdf", [] { return hostile::fanout_pdf(); }},
      {"flate-bomb.pdf", [] { return hostile::flate_bomb_pdf(); }},
      {"huge-page.pdf", [] { return hostile::huge_page_pdf(); }},
      {"inflating.docx", [] { return hostile::inflating_docx(); }},
      {"attributes.html", [] { return hostile::many_attributes_html(); }},
      {"attributes.docx", [] { return hostile::many_attributes_docx(); }},
      {"texts.zip", [] { return hostile::zip_of_texts(); }, "/advisors/retrieval/store_zip_texts/",
       "zip_file"},
      {"nested-divs.html", [] { return hostile::nested_divs_html(300, BOTTOM); }},
      {"unclosed-fonts.html", [] { return hostile::unclosed_fonts_html(300, BOTTOM); }},
      {"deep-mail.eml", [] { return hostile::deep_html_email(300, BOTTOM); }},
      {"large-pre.html", [] { return hostile::large_pre_html(); }},
      {"utf16-nul.txt", [] { return hostile::utf16_with_nul(WIDE, 4); }},
      {"utf32-le.txt", [] { return hostile::utf32(WIDE, false); }},
      {"utf32-be.txt", [] { return hostile::utf32(WIDE, true); }},
  };
  return all;
}

ServiceProcess::Options service_options(const FakeOpenAI& fake, std::size_t timeout) {
  ServiceProcess::Options options;
  options.env["OPENAI_BASE_URL"] = fake.base_url();
  options.env["OPENAI_API_KEY"] = "sk-bench";
  options.env["EXTRACT_TIMEOUT_SECONDS"] = std::to_string(timeout);
  options.env["EXTRACT_MAX_MEMORY_BYTES"] = "536870912";
  options.env["ZIP_MAX_CHUNKS"] = "1000";
  options.env["SHUTDOWN_GRACE_SECONDS"] = "0";
  return options;
}

// Ends a service at once: one still extracting a bomb may not stop when asked.
void kill_service(ServiceProcess& svc) {
  if (svc.running()) svc.signal(SIGKILL);
  svc.stop();
}

struct Outcome {
  std::string status;  // the HTTP status, "timeout" or "no answer"
  std::string detail;
  double seconds = 0;
  double rise = 0;  // bytes
};

Outcome post_one(const Document& doc, const std::string& bytes, std::size_t timeout,
                 std::size_t cap) {
  FakeOpenAI fake;
  ServiceProcess svc(service_options(fake, timeout));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double before = status_bytes(svc.pid(), "VmRSS");
  auto client = svc.client();
  client.set_read_timeout(static_cast<time_t>(cap), 0);
  client.set_write_timeout(static_cast<time_t>(cap), 0);
  const auto start = Clock::now();
  const auto res =
      client.Post(doc.path, httplib::MultipartFormDataItems{
                                {"case_id", "hostile", "", ""},
                                {doc.field, bytes, doc.filename, "application/octet-stream"}});
  Outcome out;
  out.seconds = seconds_since(start);
  out.rise = status_bytes(svc.pid(), "VmHWM") - before;
  if (res) {
    out.status = std::to_string(res->status);
    try {
      out.detail = nlohmann::json::parse(res->body).value("detail", "");
    } catch (const nlohmann::json::exception&) {
    }
  } else if (res.error() == httplib::Error::Read && out.seconds >= static_cast<double>(cap)) {
    out.status = "timeout";
  } else {
    out.status = svc.running() ? "no answer" : "service died";
    out.detail = httplib::to_string(res.error());
  }
  kill_service(svc);
  return out;
}

int documents_mode(int argc, char** argv) {
  const std::size_t rounds = option(argc, argv, "rounds", 3);
  const std::size_t timeout = option(argc, argv, "timeout", 3);
  const std::size_t cap = option(argc, argv, "cap", 30);
  const std::string only = text_option(argc, argv, "only", "");
  const double bound = static_cast<double>(timeout) + 1;

  std::printf(
      "EXTRACT_TIMEOUT_SECONDS=%zu, EXTRACT_MAX_MEMORY_BYTES=512 MiB; each answer against %.0f s; "
      "client cap %zu s; %zu rounds\n",
      timeout, bound, cap, rounds);
  struct Row {
    std::string name;
    std::size_t bytes = 0;
    std::vector<Outcome> outcomes;
  };
  std::vector<Row> rows;
  for (const auto& doc : documents()) {
    if (!only.empty() && doc.filename != only) continue;
    const std::string bytes = doc.make();
    Row row{doc.filename, bytes.size(), {}};
    for (std::size_t round = 0; round < rounds; ++round) {
      row.outcomes.push_back(post_one(doc, bytes, timeout, cap));
      const Outcome& o = row.outcomes.back();
      std::printf("round %zu: %-20s %9zu B  %-9s %7.2f s  RSS +%7.1f MiB  %s\n", round + 1,
                  doc.filename.c_str(), bytes.size(), o.status.c_str(), o.seconds, o.rise / MIB,
                  o.detail.substr(0, 100).c_str());
      std::fflush(stdout);
    }
    rows.push_back(std::move(row));
  }

  std::printf("\n%-20s %9s  %-9s %9s %8s %12s  %s\n", "document", "bytes", "status", "seconds",
              "vs bound", "RSS rise MiB", "detail (last round)");
  for (const auto& row : rows) {
    std::vector<double> seconds, rises;
    std::size_t timeouts = 0;
    for (const auto& o : row.outcomes) {
      seconds.push_back(o.seconds);
      rises.push_back(o.rise);
      if (o.status == "timeout") ++timeouts;
    }
    const Outcome& last = row.outcomes.back();
    const double s = median(seconds);
    const std::string verdict = timeouts * 2 > row.outcomes.size() ? "TIMEOUT"
                                : s <= bound                       ? "within"
                                                                   : "OVER";
    std::printf("%-20s %9zu  %-9s %8.2fs %8s %12.1f  %s\n", row.name.c_str(), row.bytes,
                last.status.c_str(), s, verdict.c_str(), median(rises) / MIB,
                last.detail.substr(0, 90).c_str());
  }
  std::printf("(medians of %zu rounds; TIMEOUT: not answered within the %zu s cap)\n", rounds, cap);
  return 0;
}

int latency_mode(int argc, char** argv) {
  const std::size_t rounds = option(argc, argv, "rounds", 3);
  const std::size_t timeout = option(argc, argv, "timeout", 3);
  const std::size_t cap = option(argc, argv, "cap", 30);
  const std::size_t uploads = option(argc, argv, "uploads", 64);
  const std::size_t http_threads = option(argc, argv, "http-threads", 0);
  const std::string pdf = hostile::fanout_pdf();

  std::vector<double> p50s, p99s, maxes, spans;
  for (std::size_t round = 0; round < rounds; ++round) {
    FakeOpenAI fake;
    ServiceProcess::Options options = service_options(fake, timeout);
    if (http_threads > 0) options.env["HTTP_MAX_THREADS"] = std::to_string(http_threads);
    ServiceProcess svc(std::move(options));
    std::atomic<std::size_t> done{0}, answered{0};
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < uploads; ++i) {
      threads.emplace_back([&, i] {
        auto client = svc.client();
        client.set_read_timeout(static_cast<time_t>(cap), 0);
        const auto res = client.Post(
            "/advisors/retrieval/store_document/",
            httplib::MultipartFormDataItems{
                {"case_id", "hostile", "", ""},
                {"document", pdf, "fanout-" + std::to_string(i) + ".pdf", "application/pdf"}});
        if (res) ++answered;
        ++done;
      });
    }
    std::vector<double> latencies;
    std::size_t failed = 0;
    auto client = svc.client();
    client.set_keep_alive(true);
    client.set_read_timeout(static_cast<time_t>(cap), 0);
    // Until every upload is answered (or given up), and for at least a second.
    while ((done < uploads || seconds_since(start) < 1) &&
           seconds_since(start) < static_cast<double>(cap)) {
      const auto t = Clock::now();
      const auto res = client.Get("/api/version");
      if (res && res->status == 200) {
        latencies.push_back(seconds_since(t) * 1000);
      } else {
        ++failed;
      }
    }
    const double span = seconds_since(start);
    kill_service(svc);
    for (auto& t : threads) t.join();
    p50s.push_back(percentile(latencies, 0.50));
    p99s.push_back(percentile(latencies, 0.99));
    maxes.push_back(latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end()));
    spans.push_back(span);
    std::printf(
        "round %zu: %zu uploads, %zu answered in %.1f s; %zu GET /api/version answered (%zu not "
        "answered within the cap or failed): p50 %.2f ms, p99 %.2f ms, max %.1f ms\n",
        round + 1, uploads, answered.load(), span, latencies.size(), failed, p50s.back(),
        p99s.back(), maxes.back());
    std::fflush(stdout);
  }
  const double p50 = median(p50s), p99 = median(p99s);
  std::printf(
      "median of %zu: GET /api/version while %zu fan-out PDFs extract (HTTP_MAX_THREADS %s): p50 "
      "%.2f ms (%.2fx the %.0f ms goal), p99 %.2f ms (%.2fx), max %.1f ms\n",
      rounds, uploads, http_threads > 0 ? std::to_string(http_threads).c_str() : "default", p50,
      p50 / LATENCY_GOAL_MS, LATENCY_GOAL_MS, p99, p99 / LATENCY_GOAL_MS, median(maxes));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "documents") return documents_mode(argc, argv);
    if (mode == "latency") return latency_mode(argc, argv);
    std::cerr << "usage: hostile_bench documents|latency [options] (see the source's head)\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "hostile_bench: " << e.what() << '\n';
    return 1;
  }
}
