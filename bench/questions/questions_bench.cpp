// Question benchmark: one case of many chunks, asked over HTTP against the running service, beside
// the store's own query time on the same data.
//
//   questions_bench seed  --store DIR [--chunks 100000] [--case bench]
//   questions_bench store --store DIR [--chunks 100000] [--queries 200] [--case bench] [--k 10]
//   questions_bench http  --port P [--chunks 100000] [--queries 200] [--clients 16] [--case bench]
//
// seed writes the case collection with the fake OpenAI server's deterministic vectors, so that
// the service (embedding through that server) finds what the questions ask for. Each chunk is
// four keywords padded with punctuation to about a thousand characters; a question is three
// keywords of one chunk, so every question finds a few chunks within the cut-off and the chat
// model is asked. store times Collection::query in this process (the question embedded first,
// outside the timing). http times questions one at a time (median, p99), then from --clients
// concurrent clients (questions/s), and "/api/version" while those questions are in flight.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fake_openai/fake_openai.h"
#include "vector_store/vector_store.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t VOCABULARY = 4000;
constexpr std::size_t CHUNK_CHARS = 1000;
constexpr std::size_t BATCH = 500;

struct Options {
  std::string mode;
  std::string store;
  std::string case_id = "bench";
  std::size_t chunks = 100000;
  std::size_t queries = 200;
  std::size_t clients = 16;
  std::size_t k = 10;
  int port = 0;
};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const double rank = p / 100.0 * static_cast<double>(values.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(rank));
  const auto hi = std::min(lo + 1, values.size() - 1);
  return values[lo] + (values[hi] - values[lo]) * (rank - static_cast<double>(lo));
}

std::string word(std::size_t i) {
  // Appended step by step: GCC 12 warns (-Wrestrict, a false positive) on "w" + text + "x".
  std::string w = "w";
  w += std::to_string(i % VOCABULARY);
  w += 'x';
  return w;
}

// The keywords of chunk i: four words picked by a fixed generator.
std::vector<std::string> keywords(std::size_t i) {
  std::mt19937_64 gen(i * 7919 + 17);
  std::vector<std::string> words;
  for (int j = 0; j < 4; ++j) words.push_back(word(gen()));
  return words;
}

std::string chunk_text(std::size_t i) {
  std::string text;
  for (const auto& w : keywords(i)) text += w + " ";
  // Punctuation carries no words, so the padding leaves the vector alone.
  while (text.size() < CHUNK_CHARS) text += ". ";
  return text;
}

std::string question_for(std::size_t i) {
  const auto words = keywords(i);
  return words[0] + " " + words[1] + " " + words[2];
}

void seed(const Options& o) {
  platform::vectors::VectorStore store(o.store);
  auto collection = store.get_or_create_collection("case_" + o.case_id);
  const auto start = Clock::now();
  for (std::size_t begin = 0; begin < o.chunks; begin += BATCH) {
    std::vector<std::string> ids, documents, metadatas;
    std::vector<std::vector<float>> vectors;
    for (std::size_t i = begin; i < std::min(o.chunks, begin + BATCH); ++i) {
      const std::string source = "doc" + std::to_string(i / 50) + ".txt";
      ids.push_back(o.case_id + ":" + source + ":" + std::to_string(i % 50));
      documents.push_back(chunk_text(i));
      metadatas.push_back(nlohmann::ordered_json{
          {"case_id", o.case_id}, {"source", source}, {"chunk_index", i % 50}}
                              .dump());
      vectors.push_back(FakeOpenAI::embed(documents.back()));
    }
    collection->upsert(ids, documents, metadatas, vectors);
  }
  std::printf("seeded %zu chunks into case_%s in %.1f s\n", collection->count(), o.case_id.c_str(),
              ms_since(start) / 1000.0);
}

void store_queries(const Options& o) {
  platform::vectors::VectorStore store(o.store);
  auto collection = store.get_collection("case_" + o.case_id);
  auto start = Clock::now();
  collection->query(FakeOpenAI::embed(question_for(0)), o.k);
  std::printf("store: first query (loads the collection) %.0f ms, %zu records\n", ms_since(start),
              collection->count());
  std::vector<double> times;
  std::size_t within = 0;
  for (std::size_t q = 0; q < o.queries; ++q) {
    const auto vector = FakeOpenAI::embed(question_for(q * 131 % o.chunks));
    start = Clock::now();
    const auto hits = collection->query(vector, o.k);
    times.push_back(ms_since(start));
    for (const auto& h : hits) within += h.distance <= 0.85f;
  }
  std::printf(
      "store: query k=%zu  median %.2f ms  p99 %.2f ms  (%zu queries, %.1f hits within "
      "the cut-off per query)\n",
      o.k, percentile(times, 50), percentile(times, 99), o.queries,
      static_cast<double>(within) / static_cast<double>(o.queries));
  std::printf("RESULT store_median_ms=%.3f store_p99_ms=%.3f\n", percentile(times, 50),
              percentile(times, 99));
}

std::string question_path(const Options& o, std::size_t q) {
  httplib::Params params{{"question", question_for(q * 131 % o.chunks)}, {"case_id", o.case_id}};
  return httplib::append_query_params("/advisors/retrieval/question_case/", params);
}

void ask(httplib::Client& client, const std::string& path) {
  auto res = client.Get(path);
  if (!res || res->status != 200) {
    throw std::runtime_error("question failed: " +
                             (res ? res->body : httplib::to_string(res.error())));
  }
  const auto reply = nlohmann::json::parse(res->body);
  if (reply["answer"] == "No matching documents found.") {
    throw std::runtime_error("a question found nothing: " + path);
  }
}

void http_queries(const Options& o) {
  httplib::Client client("127.0.0.1", o.port);
  client.set_read_timeout(120);
  ask(client, question_path(o, 0));  // loads the collection

  std::vector<double> times;
  for (std::size_t q = 0; q < o.queries; ++q) {
    const auto start = Clock::now();
    ask(client, question_path(o, q));
    times.push_back(ms_since(start));
  }
  std::printf("service: one client  median %.2f ms  p99 %.2f ms  (%zu questions)\n",
              percentile(times, 50), percentile(times, 99), o.queries);

  // Concurrent clients; "/api/version" is timed while they are busy.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::atomic<std::size_t> running{0};
  const std::size_t total = std::max(o.queries, o.clients * 8);
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (std::size_t c = 0; c < o.clients; ++c) {
    threads.emplace_back([&] {
      httplib::Client own("127.0.0.1", o.port);
      own.set_read_timeout(120);
      ++running;
      try {
        for (std::size_t q; (q = next++) < total;) ask(own, question_path(o, q));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        failed = true;
      }
      --running;
    });
  }
  std::vector<double> version_times;
  httplib::Client probe("127.0.0.1", o.port);
  while (next.load() < total && !failed) {
    if (running.load() == o.clients) {
      const auto t = Clock::now();
      auto res = probe.Get("/api/version");
      if (!res || res->status != 200) throw std::runtime_error("/api/version failed");
      version_times.push_back(ms_since(t));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& t : threads) t.join();
  const double seconds = ms_since(start) / 1000.0;
  if (failed) throw std::runtime_error("a concurrent question failed");
  std::printf("service: %zu clients  %.1f questions/s  (%zu questions in %.2f s)\n", o.clients,
              static_cast<double>(total) / seconds, total, seconds);
  std::printf(
      "service: /api/version during %zu questions in flight  median %.2f ms  p99 %.2f ms  "
      "max %.2f ms  (%zu probes)\n",
      o.clients, percentile(version_times, 50), percentile(version_times, 99),
      version_times.empty() ? 0.0 : *std::max_element(version_times.begin(), version_times.end()),
      version_times.size());
  std::printf("RESULT service_median_ms=%.3f service_p99_ms=%.3f qps=%.2f version_median_ms=%.3f\n",
              percentile(times, 50), percentile(times, 99), static_cast<double>(total) / seconds,
              percentile(version_times, 50));
}

Options parse(int argc, char** argv) {
  if (argc < 2) throw std::invalid_argument("usage: questions_bench seed|store|http [options]");
  Options o;
  o.mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--store")
      o.store = value;
    else if (flag == "--case")
      o.case_id = value;
    else if (flag == "--chunks")
      o.chunks = std::stoul(value);
    else if (flag == "--queries")
      o.queries = std::stoul(value);
    else if (flag == "--clients")
      o.clients = std::stoul(value);
    else if (flag == "--k")
      o.k = std::stoul(value);
    else if (flag == "--port")
      o.port = std::stoi(value);
    else
      throw std::invalid_argument("unknown option " + flag);
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options o = parse(argc, argv);
    if (o.mode == "seed")
      seed(o);
    else if (o.mode == "store")
      store_queries(o);
    else if (o.mode == "http")
      http_queries(o);
    else
      throw std::invalid_argument("unknown mode " + o.mode);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "questions_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
