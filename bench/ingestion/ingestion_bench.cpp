// Indexes one ZIP of text files through "/advisors/retrieval/store_zip_texts/" on the real
// service, against the in-process fake OpenAI server with a fixed delay per embedding request,
// once per setting of INGEST_EMBED_WORKERS, and prints wall time, embedding requests and the
// peak of requests in flight.
//
//   ingestion_bench [--files N] [--file-kb K] [--delay-ms D] [--workers 16,1] [--rounds R]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_corpus.h"
#include "fake_openai/fake_openai.h"
#include "service/service_process.h"

namespace {

// The generator starts from the same fixed seed on each call, so its sequence repeats from run to
// run. `text_bytes` is an output: it is reset here and then sums the real sizes of the texts, not
// `files * file_bytes`.
std::string make_zip(std::size_t files, std::size_t file_bytes, std::size_t& text_bytes) {
  std::mt19937_64 rng(42);
  std::vector<std::pair<std::string, std::string>> texts;
  text_bytes = 0;
  for (std::size_t i = 0; i < files; ++i) {
    // The index is padded to five digits, so file 7 becomes "text/doc-00007.txt"; a longer index
    // only widens the name and still fits the buffer.
    char name[64];
    std::snprintf(name, sizeof name, "text/doc-%05zu.txt", i);
    texts.emplace_back(name, bench::make_text(rng, file_bytes));
    text_bytes += texts.back().second.size();
  }
  return bench::zip_of(texts, {"text"});
}

struct Run {
  double seconds = 0;
  std::size_t requests = 0;
  std::size_t peak_in_flight = 0;
  std::string reply;
};

// The worker count reaches the service through its environment, so each run starts its own
// process. The fake server is new as well, which keeps one run's requests out of the next run's
// figures. It is declared before the service and so outlives it.
Run run_once(const std::string& archive, int delay_ms, int workers) {
  FakeOpenAI::Options options;
  options.threads = 64;
  FakeOpenAI fake(options);
  fake.set_delay(FakeOpenAI::Endpoint::EMBEDDINGS, std::chrono::milliseconds(delay_ms));
  testsupport::ServiceProcess svc({.env = {{"OPENAI_BASE_URL", fake.base_url()},
                                           {"OPENAI_API_KEY", "sk-bench"},
                                           {"INGEST_EMBED_WORKERS", std::to_string(workers)}}});
  auto client = svc.client();
  // The reply comes only after the upload is processed, and a slow setting takes long: 1000
  // requests of 200 ms, one at a time, already need 200 s.
  client.set_read_timeout(3600, 0);
  client.set_write_timeout(600, 0);
  // The clock starts once the service object and client exist, so startup is left out but sending
  // the archive counts.
  const auto start = std::chrono::steady_clock::now();
  auto res = client.Post(
      "/advisors/retrieval/store_zip_texts/",
      httplib::MultipartFormDataItems{{"case_id", "bench", "", ""},
                                      {"zip_file", archive, "corpus.zip", "application/zip"}});
  const auto end = std::chrono::steady_clock::now();
  Run run;
  run.seconds = std::chrono::duration<double>(end - start).count();
  run.requests = fake.requests(FakeOpenAI::Endpoint::EMBEDDINGS).size();
  run.peak_in_flight = fake.max_in_flight();
  // `res` is empty when no HTTP reply came, so it is tested before use. A failed run still returns
  // its time, and the printed reply is what reveals it.
  run.reply = res ? std::to_string(res->status) + " " + res->body : "no reply";
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t files = 1000, file_kb = 100;
  int delay_ms = 200, rounds = 1;
  std::vector<int> worker_settings = {16, 1};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--files")
      files = std::stoul(value);
    else if (flag == "--file-kb")
      file_kb = std::stoul(value);
    else if (flag == "--delay-ms")
      delay_ms = std::stoi(value);
    else if (flag == "--rounds")
      rounds = std::stoi(value);
    else if (flag == "--workers") {
      // A given list replaces the defaults, and its order is the order of the runs.
      worker_settings.clear();
      std::stringstream list(value);
      for (std::string item; std::getline(list, item, ',');)
        worker_settings.push_back(std::stoi(item));
    } else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  std::size_t text_bytes = 0;
  // Sizes are decimal: 100 KB is 100,000 bytes, so the default 1000 files ask for about 100 MB.
  const std::string archive = make_zip(files, file_kb * 1000, text_bytes);
  std::printf("corpus: %zu files, %.1f MB of text, ZIP %.1f MB; embedding delay %d ms\n", files,
              text_bytes / 1e6, archive.size() / 1e6, delay_ms);

  // Keyed by worker count, so the summary is in ascending order, and a setting listed twice keeps
  // its later median.
  std::map<int, double> medians;
  for (int workers : worker_settings) {
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
      const Run run = run_once(archive, delay_ms, workers);
      times.push_back(run.seconds);
      std::printf(
          "workers=%d round %d: %.2f s, %zu embedding requests, peak in flight %zu, reply %s\n",
          workers, r + 1, run.seconds, run.requests, run.peak_in_flight,
          run.reply.substr(0, 160).c_str());
      std::fflush(stdout);
    }
    // With an even number of rounds this takes the upper middle value: the third smallest of four.
    std::sort(times.begin(), times.end());
    medians[workers] = times[times.size() / 2];
  }
  for (const auto& [workers, seconds] : medians) {
    std::printf("median workers=%d: %.2f s", workers, seconds);
    // The speed-up needs a run with one worker as its baseline; 40 s against 4 s prints 10.00x.
    // Checking `count(1)` first also keeps `medians[1]` from inserting a zero entry.
    if (medians.count(1) && workers != 1)
      std::printf("  (%.2fx faster than one at a time)", medians[1] / seconds);
    std::printf("\n");
  }
}
