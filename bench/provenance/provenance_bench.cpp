// What provenance and originals cost ingestion, both measured in the same run against the same
// work without them:
//
//   chunking   a long text chunked with each chunk's span and pages recorded, against the same
//              chunks made as they were before they had spans;
//   service    an archive of PDFs and text files ingested through store_archive by the real
//              service (fake OpenAI, no embedding delay), with KEEP_ORIGINALS on and off, the
//              two alternating round by round.
//
//   provenance_bench [--text-mb 20] [--files 200] [--rounds 5] [--delay-ms 0,100]
//
// --delay-ms lists the embedding delays of the fake (per request) to ingest with: 0 shows the
// cost on the service's own work alone, a delay like OpenAI's shows what it costs in use.
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "backend/common/chunking.h"
#include "bench_args.h"
#include "bench_corpus.h"
#include "fake_openai/fake_openai.h"
#include "fixtures.h"
#include "service/service_process.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A text of pages ending with form feeds, as PDFs give.
std::string paged_text(std::size_t bytes) {
  std::mt19937_64 rng(7);
  std::string text;
  while (text.size() < bytes) {
    text += bench::make_text(rng, 3000);
    text += '\f';
  }
  return text;
}

void chunking(std::size_t text_mb, std::size_t rounds) {
  const std::string text = paged_text(text_mb << 20);
  const verquill::common::chunking::Chunker chunker(1000, 200);
  std::vector<double> plain, with_spans, with_pages;
  std::size_t chunks = 0;
  for (std::size_t r = 0; r < rounds; ++r) {
    // The chunks as they were made before they recorded their spans: id, text and metadata.
    auto start = Clock::now();
    verquill::cases::Chunks before;
    std::size_t index = 0;
    chunker.text_splitter().split_text(text, [&](std::string_view c) {
      before.push_back({verquill::cases::chunk_id("bench", "doc.txt", index), std::string(c),
                        verquill::cases::ChunkMetadata{"bench", "doc.txt", index}});
      ++index;
    });
    plain.push_back(seconds_since(start));
    chunks = before.size();
    before.clear();

    start = Clock::now();
    auto spans = chunker.prepare_chunks("bench", text, "doc.txt", false);
    with_spans.push_back(seconds_since(start));
    spans.clear();

    start = Clock::now();
    auto pages = chunker.prepare_chunks("bench", text, "doc.pdf", true);
    with_pages.push_back(seconds_since(start));
  }
  const double p = bench::median(plain), s = bench::median(with_spans),
               g = bench::median(with_pages);
  std::printf("chunking %zu MiB (%zu chunks), median of %zu:\n", text_mb, chunks, rounds);
  std::printf("  chunks without spans    %.3f s\n", p);
  std::printf("  chunks with spans       %.3f s  (%.3fx without)\n", s, s / p);
  std::printf("  chunks with spans+pages %.3f s  (%.3fx without)\n", g, g / p);
}

std::string archive_of(std::size_t files) {
  std::mt19937_64 rng(11);
  std::map<std::string, std::string> entries;
  for (std::size_t i = 0; i < files; ++i) {
    char name[64];
    if (i % 2 == 0) {
      std::snprintf(name, sizeof name, "pleadings/doc-%05zu.pdf", i);
      std::vector<std::string> pages;
      for (int p = 0; p < 3; ++p) pages.push_back(bench::make_text(rng, 1500));
      entries[name] = fixtures::text_pdf(pages);
    } else {
      std::snprintf(name, sizeof name, "notes/doc-%05zu.txt", i);
      entries[name] = bench::make_text(rng, 8000);
    }
  }
  return fixtures::zip(entries);
}

double ingest_once(const std::string& archive, bool keep_originals, int delay_ms) {
  FakeOpenAI::Options options;
  options.threads = 64;
  FakeOpenAI fake(options);
  fake.set_delay(FakeOpenAI::Endpoint::EMBEDDINGS, std::chrono::milliseconds(delay_ms));
  testsupport::ServiceProcess svc({.env = {{"OPENAI_BASE_URL", fake.base_url()},
                                           {"OPENAI_API_KEY", "sk-bench"},
                                           {"KEEP_ORIGINALS", keep_originals ? "true" : "false"}}});
  auto client = svc.client();
  client.set_read_timeout(3600, 0);
  client.set_write_timeout(600, 0);
  const auto start = Clock::now();
  const auto res = client.Post(
      "/advisors/retrieval/store_archive/",
      httplib::MultipartFormDataItems{{"case_id", "bench", "", ""},
                                      {"archive", archive, "case.zip", "application/zip"}});
  const double seconds = seconds_since(start);
  if (!res || res->status != 200) {
    std::fprintf(stderr, "store_archive failed: %s\n",
                 res ? res->body.substr(0, 300).c_str() : "no reply");
  }
  return seconds;
}

void service(std::size_t files, std::size_t rounds, int delay_ms) {
  const std::string archive = archive_of(files);
  std::vector<double> without, with;
  std::printf("embedding delay %d ms:\n", delay_ms);
  for (std::size_t r = 0; r < rounds; ++r) {
    without.push_back(ingest_once(archive, false, delay_ms));
    with.push_back(ingest_once(archive, true, delay_ms));
    std::printf("  round %zu: originals off %.3f s, on %.3f s\n", r + 1, without.back(),
                with.back());
    std::fflush(stdout);
  }
  const double off = bench::median(without), on = bench::median(with);
  std::printf("store_archive of %zu files (%.1f MB), median of %zu:\n", files, archive.size() / 1e6,
              rounds);
  std::printf("  originals off %.3f s (%.1f files/s)\n", off, files / off);
  std::printf("  originals on  %.3f s (%.1f files/s): throughput %.3fx of off (goal >= 0.95)\n", on,
              files / on, off / on);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t rounds = bench::option(argc, argv, "rounds", 5);
  chunking(bench::option(argc, argv, "text-mb", 20), rounds);
  std::stringstream delays(bench::text_option(argc, argv, "delay-ms", "0,100"));
  for (std::string delay; std::getline(delays, delay, ',');) {
    service(bench::option(argc, argv, "files", 200), rounds, std::stoi(delay));
  }
}
