// Sends one archive of documents (nested folders) to "/advisors/retrieval/store_archive/" on the
// real service, against the in-process fake OpenAI server with a fixed delay per embedding
// request, then sends the very same archive again. Each round runs on a fresh service and store;
// prints per round the wall times and embedding requests of both, then the medians and their
// ratio (the re-sent archive has nothing to embed: every document is unchanged).
//
//   documents_archive_bench [--documents N] [--document-kb K] [--delay-ms D] [--rounds R]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_corpus.h"
#include "fake_openai/fake_openai.h"
#include "service/service_process.h"

namespace {

// `documents` texts of about `bytes` each, spread over folders three levels deep.
std::string make_archive(std::size_t documents, std::size_t bytes, std::size_t& text_bytes) {
  std::mt19937_64 rng(7);
  std::vector<std::pair<std::string, std::string>> files;
  text_bytes = 0;
  for (std::size_t i = 0; i < documents; ++i) {
    char name[96];
    std::snprintf(name, sizeof name, "matter/custodian-%02zu/%s/doc-%05zu.txt", i % 10,
                  i % 3 == 0 ? "email" : "pleadings", i);
    files.emplace_back(name, bench::make_text(rng, bytes));
    text_bytes += files.back().second.size();
  }
  return bench::zip_of(files);
}

struct Sent {
  double seconds = 0;
  std::size_t requests = 0;
  std::string summary;  // status, files_indexed, total_chunks and the statuses counted
};

Sent send(testsupport::ServiceProcess& svc, FakeOpenAI& fake, const std::string& archive) {
  fake.clear();
  auto client = svc.client();
  client.set_read_timeout(3600, 0);
  client.set_write_timeout(600, 0);
  const auto start = std::chrono::steady_clock::now();
  auto res = client.Post(
      "/advisors/retrieval/store_archive/",
      httplib::MultipartFormDataItems{{"case_id", "bench", "", ""},
                                      {"archive", archive, "matter.zip", "application/zip"}});
  const auto end = std::chrono::steady_clock::now();
  Sent sent;
  sent.seconds = std::chrono::duration<double>(end - start).count();
  sent.requests = fake.requests(FakeOpenAI::Endpoint::EMBEDDINGS).size();
  if (!res) {
    sent.summary = "no reply";
  } else if (res->status != 200) {
    sent.summary = std::to_string(res->status) + " " + res->body.substr(0, 200);
  } else {
    const auto reply = nlohmann::json::parse(res->body);
    std::size_t indexed = 0, unchanged = 0, other = 0;
    for (const auto& d : reply["documents"]) {
      const std::string status = d["status"];
      (status == "indexed" ? indexed : status == "unchanged" ? unchanged : other) += 1;
    }
    sent.summary = "200, " + reply["files_indexed"].dump() + " files, " +
                   reply["total_chunks"].dump() + " chunks (" + std::to_string(indexed) +
                   " indexed, " + std::to_string(unchanged) + " unchanged, " +
                   std::to_string(other) + " other)";
  }
  return sent;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t documents = 1000, document_kb = 4;
  int delay_ms = 100, rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--documents") {
      documents = std::stoul(value);
    } else if (flag == "--document-kb") {
      document_kb = std::stoul(value);
    } else if (flag == "--delay-ms") {
      delay_ms = std::stoi(value);
    } else if (flag == "--rounds") {
      rounds = std::stoi(value);
    } else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  std::size_t text_bytes = 0;
  const std::string archive = make_archive(documents, document_kb * 1000, text_bytes);
  std::printf("archive: %zu documents, %.1f MB of text, ZIP %.1f MB; embedding delay %d ms\n",
              documents, text_bytes / 1e6, archive.size() / 1e6, delay_ms);

  std::vector<double> first_times, again_times;
  std::size_t again_requests = 0;
  for (int r = 0; r < rounds; ++r) {
    FakeOpenAI::Options options;
    options.threads = 64;
    FakeOpenAI fake(options);
    fake.set_delay(FakeOpenAI::Endpoint::EMBEDDINGS, std::chrono::milliseconds(delay_ms));
    testsupport::ServiceProcess svc(
        {.env = {{"OPENAI_BASE_URL", fake.base_url()}, {"OPENAI_API_KEY", "sk-bench"}}});
    const Sent first = send(svc, fake, archive);
    const Sent again = send(svc, fake, archive);
    first_times.push_back(first.seconds);
    again_times.push_back(again.seconds);
    again_requests += again.requests;
    std::printf("round %d: first %.3f s, %zu embedding requests, %s\n", r + 1, first.seconds,
                first.requests, first.summary.c_str());
    std::printf("round %d: again %.3f s, %zu embedding requests, %s\n", r + 1, again.seconds,
                again.requests, again.summary.c_str());
    std::fflush(stdout);
  }
  const double first = median(first_times), again = median(again_times);
  std::printf("median first ingestion: %.3f s\n", first);
  std::printf("median unchanged re-send: %.3f s (%zu embedding requests in all rounds)\n", again,
              again_requests);
  std::printf("ratio: the unchanged re-send is %.1fx faster than the first ingestion\n",
              first / again);
}
