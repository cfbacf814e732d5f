// Resident memory of the service binary, over HTTP, with the fake OpenAI server as its peer.
//
//   memory_bench mixed  [--records 50] [--warmup 400] [--requests 2000] [--clients 16]
//                       [--rounds 3]
//   memory_bench upload [--mib 100] [--content no-separators|prose] [--form document|zip]
//   memory_bench cases  [--cases 40] [--chunks 2000] [--documents 1] [--writers 8]
//                       [--questions 800] [--clients 16] [--cache-mib 64] [--rounds 3]
//
// mixed: a service holding a small case (--records short texts) is measured idle, after a
// warm-up, and after --requests mixed requests from --clients connections: a third store a text
// (replacing one of the case's records), a third ask a question that the chat model answers,
// a third ask one that it refuses with 401 (an invalid key), which the service logs with its
// stack trace. Each round starts a fresh service; the medians over the rounds are printed
// against the bounds: idle under 64 MiB, rise over the requests under 20 MiB.
//
// upload: a fresh service receives one document of --mib MiB, by store_document or as the one
// text file of a ZIP archive, and its peak resident memory (VmHWM) is compared with the
// resident memory before the upload; the rise is printed against three times the upload.
//
// cases: a fresh service with VECTOR_CACHE_BYTES=<--cache-mib>MiB is given --cases cases of
// about --chunks chunks each (--documents documents of prose a case), stored by --writers
// connections, then asked --questions questions round-robin over the cases from --clients
// connections. Per round: ingestion in chunks/s, questions/s, peak resident memory (VmHWM)
// against the cache budget plus 150 MiB, and the resident memory once idle again; medians over
// the rounds.
//
// Every mode passes its environment on to the service (MALLOC_ARENA_MAX, MALLOC_CONF,
// MIMALLOC_*, LD_PRELOAD), and describes where the service's resident memory lies.
#include <sys/resource.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_args.h"
#include "bench_corpus.h"
#include "fake_openai/fake_openai.h"
#include "service/service_process.h"
#include "service/uploads.h"

namespace {

using bench::median;
using bench::option;
using bench::text_option;

using testsupport::ServiceProcess;

constexpr double MIB = 1024.0 * 1024.0;
// Text per chunk of prose at the default CHUNK_SIZE (1200) and CHUNK_OVERLAP (150).
constexpr std::size_t BYTES_PER_CHUNK = 820;

// A field of /proc/<pid>/status, in bytes ("VmRSS", "VmHWM").
double status_bytes(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) * 1024.0;
  }
  throw std::runtime_error("no " + field + " for process " + std::to_string(pid));
}

// Where the resident memory of a process lies, from /proc/<pid>/smaps: anonymous memory (the
// allocator's heaps and every other private anonymous mapping), thread stacks (anonymous
// mappings of exactly the default stack size, the guard page apart), and files (the executable,
// the libraries, mapped vector files).
struct Breakdown {
  double anonymous = 0, stacks = 0, files = 0;
  int threads = 0;
};

Breakdown breakdown(pid_t pid) {
  Breakdown b;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  enum class Kind { anonymous, stack, file } kind = Kind::anonymous;
  std::string line;
  rlimit stack{};
  getrlimit(RLIMIT_STACK, &stack);
  while (std::getline(in, line)) {
    unsigned long lo = 0, hi = 0;
    char perms[8] = {};
    unsigned long offset = 0, inode = 0;
    char dev[16] = {};
    char name[512] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %7s %lx %15s %lu %511s", &lo, &hi, perms, &offset, dev,
                    &inode, name) >= 6) {
      const std::string n = name;
      if (inode != 0 || (!n.empty() && n[0] == '/')) {
        kind = Kind::file;
      } else if (n == "[stack]" || (n.empty() && hi - lo == stack.rlim_cur)) {
        kind = Kind::stack;
      } else {
        kind = Kind::anonymous;
      }
    } else if (line.rfind("Rss:", 0) == 0) {
      const double bytes = std::stod(line.substr(4)) * 1024.0;
      (kind == Kind::file ? b.files : kind == Kind::stack ? b.stacks : b.anonymous) += bytes;
    }
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) b.threads = std::stoi(line.substr(8));
  }
  return b;
}

std::string describe(const Breakdown& b) {
  char text[160];
  std::snprintf(text, sizeof text,
                "anonymous %.1f, thread stacks %.1f (%d threads), files %.1f MiB",
                b.anonymous / (1024.0 * 1024.0), b.stacks / (1024.0 * 1024.0), b.threads,
                b.files / (1024.0 * 1024.0));
  return text;
}

// Resident memory once the service has been quiet for a moment.
double settled_rss(pid_t pid) {
  std::this_thread::sleep_for(std::chrono::seconds(2));
  return status_bytes(pid, "VmRSS");
}

ServiceProcess::Options service_options(const FakeOpenAI& fake) {
  ServiceProcess::Options options;
  options.env["OPENAI_BASE_URL"] = fake.base_url();
  options.env["OPENAI_API_KEY"] = "sk-bench";
  return options;
}

const char* REFUSED_MARK = "[refused]";

std::string record_text(std::size_t i) {
  return "Record " + std::to_string(i) +
         ": the contract between Acme and Globex was signed on day " + std::to_string(i % 28 + 1) +
         " and witnessed by clerk number " + std::to_string(i * 37) + ".";
}

// A question close to the records (it shares most of their words), so the chat model is asked.
std::string question_text(std::size_t i) {
  return "Was the contract between Acme and Globex signed on day " + std::to_string(i % 28 + 1) +
         " and witnessed by a clerk?";
}

// True when the answer has the status expected; the first few others are shown.
bool ok(const httplib::Result& res, int status) {
  if (res && res->status == status) return true;
  static std::atomic<int> shown{0};
  if (shown++ < 3) {
    const std::string got = res ? std::to_string(res->status) + " " + res->body : "no answer";
    std::printf("expected %d, got %s\n", status, got.c_str());
  }
  return false;
}

// One request of the mix; true when it was answered as expected.
bool mixed_request(httplib::Client& client, std::size_t i, std::size_t records) {
  switch (i % 3) {
    case 0: {
      httplib::MultipartFormDataItems items = {
          {"case_id", "bench", "", ""},
          {"content", record_text(i), "", ""},
          {"source", "record" + std::to_string(i % records), "", ""}};
      return ok(client.Post("/advisors/retrieval/store_content/", items), 200);
    }
    case 1: {
      const httplib::Params params{{"question", question_text(i)}, {"case_id", "bench"}};
      return ok(
          client.Get(httplib::append_query_params("/advisors/retrieval/question_case/", params)),
          200);
    }
    default: {
      const httplib::Params params{{"question", std::string(REFUSED_MARK) + " " + question_text(i)},
                                   {"case_id", "bench"}};
      return ok(
          client.Get(httplib::append_query_params("/advisors/retrieval/question_case/", params)),
          500);
    }
  }
}

// `count` requests of the mix from `clients` connections; the number answered otherwise.
std::size_t run_mix(const ServiceProcess& svc, std::size_t first, std::size_t count,
                    std::size_t clients, std::size_t records) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> unexpected{0};
  std::vector<std::thread> threads;
  for (std::size_t c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      auto client = svc.client();
      client.set_keep_alive(true);
      client.set_read_timeout(60, 0);
      for (std::size_t i = next++; i < count; i = next++) {
        if (!mixed_request(client, first + i, records)) ++unexpected;
      }
    });
  }
  for (auto& t : threads) t.join();
  return unexpected;
}

int mixed(int argc, char** argv) {
  const std::size_t records = option(argc, argv, "records", 50);
  const std::size_t warmup = option(argc, argv, "warmup", 400);
  const std::size_t requests = option(argc, argv, "requests", 2000);
  const std::size_t clients = option(argc, argv, "clients", 16);
  const std::size_t rounds = option(argc, argv, "rounds", 3);

  FakeOpenAI::Options fake_options;
  fake_options.keep_alive = true;
  FakeOpenAI fake(fake_options);
  // The chat model refuses the key for questions that carry the mark.
  fake.set_chat_handler([](const nlohmann::json& request) -> std::optional<std::string> {
    if (request.dump().find(REFUSED_MARK) != std::string::npos) {
      FakeOpenAI::Failure refused;
      refused.status = 401;
      refused.message = "Incorrect API key provided: sk-bench.";
      refused.type = "invalid_request_error";
      refused.code = "invalid_api_key";
      throw refused;
    }
    return std::string("Acme and Globex signed it.");
  });

  std::vector<double> idle, warm, after, rise;
  std::size_t unexpected = 0;
  for (std::size_t round = 0; round < rounds; ++round) {
    ServiceProcess svc(service_options(fake));
    auto client = svc.client();
    for (std::size_t i = 0; i < records; ++i) {
      const httplib::MultipartFormDataItems items = {
          {"case_id", "bench", "", ""},
          {"content", record_text(i), "", ""},
          {"source", "record" + std::to_string(i), "", ""}};
      if (!ok(client.Post("/advisors/retrieval/store_content/", items), 200)) {
        throw std::runtime_error("seeding the case failed");
      }
    }
    idle.push_back(settled_rss(svc.pid()));
    unexpected += run_mix(svc, 0, warmup, clients, records);
    warm.push_back(settled_rss(svc.pid()));
    unexpected += run_mix(svc, warmup, requests, clients, records);
    after.push_back(settled_rss(svc.pid()));
    rise.push_back(after.back() - warm.back());
    const std::string where = describe(breakdown(svc.pid()));
    std::printf(
        "round %zu: idle %.1f MiB, after warm-up %.1f MiB, after %zu requests %.1f MiB, "
        "rise %.1f MiB (%s)\n",
        round + 1, idle.back() / MIB, warm.back() / MIB, requests, after.back() / MIB,
        rise.back() / MIB, where.c_str());
    std::fflush(stdout);
  }
  const double idle_mib = median(idle) / MIB;
  const double rise_mib = median(rise) / MIB;
  std::printf(
      "median of %zu: idle %.1f MiB (bound 64 MiB: %s), after warm-up %.1f MiB, after "
      "%zu mixed requests from %zu connections %.1f MiB, rise %.1f MiB (bound 20 MiB: "
      "%s)\n",
      rounds, idle_mib, idle_mib < 64 ? "within" : "OVER", median(warm) / MIB, requests, clients,
      median(after) / MIB, rise_mib, rise_mib < 20 ? "within" : "OVER");
  if (unexpected > 0) std::printf("%zu requests were not answered as expected\n", unexpected);
  return unexpected == 0 ? 0 : 1;
}

// `mib` MiB of text: "no-separators" is one run of letters (some of them two bytes long);
// "prose" is sentences in paragraphs.
std::string make_content(std::size_t mib, const std::string& kind) {
  const std::size_t bytes = mib << 20;
  std::string text;
  text.reserve(bytes + 256);
  if (kind == "no-separators") {
    for (std::size_t i = 0; text.size() < bytes; ++i) text += i % 7 == 0 ? "\u00e9" : "abcdef";
  } else if (kind == "prose") {
    for (std::size_t i = 0; text.size() < bytes; ++i) {
      text += "The witness number " + std::to_string(i) +
              " stated that the agreement had been signed before the meeting.";
      text += i % 9 == 8 ? "\n\n" : " ";
    }
  } else {
    throw std::invalid_argument("unknown content " + kind);
  }
  text.resize(bytes);
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
  return text;
}

int upload(int argc, char** argv) {
  const std::size_t mib = option(argc, argv, "mib", 100);
  const std::string kind = text_option(argc, argv, "content", "no-separators");
  const std::string form = text_option(argc, argv, "form", "document");

  const std::string content = make_content(mib, kind);
  FakeOpenAI fake;
  ServiceProcess::Options options = service_options(fake);
  ServiceProcess svc(std::move(options));
  const double before = settled_rss(svc.pid());

  auto client = svc.client();
  client.set_read_timeout(3600, 0);
  client.set_write_timeout(3600, 0);
  const auto start = std::chrono::steady_clock::now();
  auto post = [&]() -> httplib::Result {
    if (form == "document") {
      const httplib::MultipartFormDataItems items = {
          {"case_id", "big", "", ""}, {"document", content, "big.txt", "text/plain"}};
      return client.Post("/advisors/retrieval/store_document/", items);
    }
    if (form == "zip") {
      const std::string archive = testsupport::make_zip({{"text/big.txt", content}});
      const httplib::MultipartFormDataItems items = {
          {"case_id", "big", "", ""}, {"zip_file", archive, "big.zip", "application/zip"}};
      return client.Post("/advisors/retrieval/store_zip_texts/", items);
    }
    throw std::invalid_argument("unknown form " + form);
  };
  const httplib::Result res = post();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double peak = status_bytes(svc.pid(), "VmHWM");
  if (!res || res->status != 200) {
    std::printf("upload failed: %s\n", res ? res->body.c_str() : "no answer");
    return 1;
  }
  const double rise = peak - before;
  const double bound = 3.0 * static_cast<double>(content.size());
  std::printf(
      "%s, %s, %.1f MiB: %s in %.1f s; RSS before %.1f MiB, peak %.1f MiB, peak rise "
      "%.1f MiB = %.2fx the upload (bound 3x: %s)\n",
      form.c_str(), kind.c_str(), static_cast<double>(content.size()) / MIB, res->body.c_str(),
      seconds, before / MIB, peak / MIB, rise / MIB, rise / static_cast<double>(content.size()),
      rise < bound ? "within" : "OVER");
  return 0;
}

// Document `d` of case `c`: case-like prose (bench_corpus) of about `chunks` chunks at the
// default chunk size and overlap, its words drawn from a generator of its own.
std::string case_document(std::size_t c, std::size_t d, std::size_t chunks) {
  std::mt19937_64 rng(c * 1000 + d + 1);
  return bench::make_text(rng, chunks * BYTES_PER_CHUNK);
}

// Runs `count` jobs (index 0..count-1) from `connections` keep-alive connections; the number
// that failed.
std::size_t from_connections(const ServiceProcess& svc, std::size_t count, std::size_t connections,
                             const std::function<bool(httplib::Client&, std::size_t)>& job) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> failed{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < connections; ++t) {
    threads.emplace_back([&] {
      auto client = svc.client();
      client.set_keep_alive(true);
      client.set_read_timeout(600, 0);
      client.set_write_timeout(600, 0);
      for (std::size_t i = next++; i < count; i = next++) {
        if (!job(client, i)) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  return failed;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int cases(int argc, char** argv) {
  const std::size_t case_count = option(argc, argv, "cases", 40);
  const std::size_t chunks = option(argc, argv, "chunks", 2000);
  const std::size_t documents = std::max<std::size_t>(1, option(argc, argv, "documents", 1));
  const std::size_t writers = option(argc, argv, "writers", 8);
  const std::size_t questions = option(argc, argv, "questions", 800);
  const std::size_t clients = option(argc, argv, "clients", 16);
  const std::size_t cache_mib = option(argc, argv, "cache-mib", 64);
  const std::size_t rounds = option(argc, argv, "rounds", 3);
  const std::size_t per_document = (chunks + documents - 1) / documents;
  const double bound_mib = static_cast<double>(cache_mib) + 150.0;

  FakeOpenAI::Options fake_options;
  fake_options.keep_alive = true;
  fake_options.threads = 64;
  FakeOpenAI fake(fake_options);

  std::vector<double> ingest_rate, ingest_peak, question_rate, peak, idle;
  std::size_t failed = 0;
  for (std::size_t round = 0; round < rounds; ++round) {
    ServiceProcess::Options options = service_options(fake);
    options.env["VECTOR_CACHE_BYTES"] = std::to_string(cache_mib) + "MiB";
    ServiceProcess svc(std::move(options));

    std::atomic<std::size_t> stored{0};
    auto start = std::chrono::steady_clock::now();
    failed += from_connections(svc, case_count * documents, writers, [&](auto& client, auto i) {
      const std::size_t c = i / documents, d = i % documents;
      const httplib::MultipartFormDataItems items = {
          {"case_id", "case-" + std::to_string(c), "", ""},
          {"document", case_document(c, d, per_document), "exhibit-" + std::to_string(d) + ".txt",
           "text/plain"}};
      const auto res = client.Post("/advisors/retrieval/store_document/", items);
      if (!ok(res, 200)) return false;
      stored += nlohmann::json::parse(res->body).value("chunks", std::size_t{0});
      return true;
    });
    ingest_rate.push_back(static_cast<double>(stored) / seconds_since(start));
    ingest_peak.push_back(status_bytes(svc.pid(), "VmHWM"));

    start = std::chrono::steady_clock::now();
    failed += from_connections(svc, questions, clients, [&](auto& client, auto i) {
      const std::size_t c = i % case_count;
      const httplib::Params params{
          {"question", "What did the witness say of the contract and the payment in meeting " +
                           std::to_string(i % 1000) + "?"},
          {"case_id", "case-" + std::to_string(c)}};
      return ok(
          client.Get(httplib::append_query_params("/advisors/retrieval/question_case/", params)),
          200);
    });
    question_rate.push_back(static_cast<double>(questions) / seconds_since(start));
    peak.push_back(status_bytes(svc.pid(), "VmHWM"));
    idle.push_back(settled_rss(svc.pid()));
    std::printf(
        "round %zu: %zu chunks stored at %.0f chunks/s (peak %.1f MiB), %zu questions at %.1f/s; "
        "peak %.1f MiB, idle after %.1f MiB (%s)\n",
        round + 1, stored.load(), ingest_rate.back(), ingest_peak.back() / MIB, questions,
        question_rate.back(), peak.back() / MIB, idle.back() / MIB,
        describe(breakdown(svc.pid())).c_str());
    std::fflush(stdout);
  }
  const double peak_mib = median(peak) / MIB;
  std::printf(
      "median of %zu: %zu cases x %zu chunks from %zu connections at %.0f chunks/s (peak %.1f "
      "MiB); %zu questions from %zu connections at %.1f/s; VECTOR_CACHE_BYTES=%zuMiB: peak "
      "%.1f MiB = %.2fx the bound of the budget + 150 MiB (%.0f MiB: %s); idle after %.1f MiB\n",
      rounds, case_count, chunks, writers, median(ingest_rate), median(ingest_peak) / MIB,
      questions, clients, median(question_rate), cache_mib, peak_mib, peak_mib / bound_mib,
      bound_mib, peak_mib <= bound_mib ? "within" : "OVER", median(idle) / MIB);
  if (failed > 0) std::printf("%zu requests were not answered as expected\n", failed);
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "mixed") return mixed(argc, argv);
    if (mode == "upload") return upload(argc, argv);
    if (mode == "cases") return cases(argc, argv);
    std::cerr << "usage: memory_bench mixed|upload|cases [options] (see the source's head)\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "memory_bench: " << e.what() << '\n';
    return 1;
  }
}
