// PDF text extraction against pdftotext (poppler-utils) on the same files, in the same run: the
// whole set extracted one file at a time on one core, then two files at a time on two cores
// (pdftotext as two processes at once, the documents layer as two pool threads). Then OCR pages
// per second on full scanned pages, on one and two threads. Last, the same documents (PDFs,
// Word files, e-mails with an attachment, scanned pages) read in the service's extraction worker
// processes against the documents layer in this process, two at a time: what the workers cost.
//
//   documents_bench [--files N] [--pages P] [--rounds R] [--ocr-pages K]
//
// The workers are the build's verquill executable, or VERQUILL_SERVICE_BINARY.
//
// Prints the median wall time of each mode over R rounds and the ratios.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "backend/common/thread_pool.h"
#include "backend/ingestion/extraction_workers.h"
#include "documents/documents.h"
#include "fixtures.h"

namespace {

namespace fs = std::filesystem;
namespace docs = platform::documents;
using Clock = std::chrono::steady_clock;

extern "C" char** environ;

// Deterministic prose: lines of words drawn from a legal vocabulary.
std::string page_text(std::mt19937& rng, int lines) {
  static const char* WORDS[] = {
      "the",       "plaintiff", "defendant", "agreement",  "shall",   "pursuant", "to",
      "section",   "court",     "motion",    "granted",    "denied",  "exhibit",  "witness",
      "testified", "contract",  "breach",    "damages",    "of",      "and",      "in",
      "hereby",    "party",     "notice",    "deposition", "counsel", "filed",    "order"};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(WORDS) - 1);
  std::string text;
  for (int l = 0; l < lines; ++l) {
    std::string line;
    while (line.size() < 60) line += std::string(WORDS[pick(rng)]) + " ";
    line.pop_back();
    text += line + (l + 1 < lines ? "\n" : "");
  }
  return text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot run %s (install poppler-utils and tesseract-ocr)\n", argv[0]);
    std::exit(2);
  }
  return pid;
}

void wait_child(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "a peer command failed\n");
    std::exit(2);
  }
}

std::vector<std::string> pdftotext(const fs::path& in, const std::string& out) {
  return {"pdftotext", "-q", in.string(), out};
}

// The peer's OCR of a one-page PDF: poppler renders it at 300 dpi in grey, Tesseract reads it.
std::vector<std::string> peer_ocr(const fs::path& in) {
  const std::string base = (in.parent_path() / in.stem()).string();
  return {"sh", "-c",
          "pdftoppm -r 300 -gray -singlefile '" + in.string() + "' '" + base + "' && tesseract '" +
              base + ".pgm' '" + base + "' >/dev/null 2>&1"};
}

// The commands over every file, `parallel` processes at a time.
void run_peer(const std::vector<fs::path>& files, std::size_t parallel,
              const std::function<std::vector<std::string>(const fs::path&)>& command) {
  std::vector<pid_t> running;
  for (const auto& f : files) {
    if (running.size() == parallel) {
      wait_child(running.front());
      running.erase(running.begin());
    }
    running.push_back(spawn(command(f)));
  }
  for (pid_t pid : running) wait_child(pid);
}

void run_pdftotext(const std::vector<fs::path>& files, std::size_t parallel) {
  run_peer(files, parallel, [](const fs::path& f) { return pdftotext(f, "/dev/null"); });
}

// The documents layer over every file (read from disk, extracted), on `pool`.
std::size_t run_ours(const std::vector<fs::path>& files, verquill::common::ThreadPool& pool,
                     const docs::Limits& limits) {
  std::atomic<std::size_t> bytes{0};
  for (const auto& f : files) {
    pool.try_submit([&, f] {
      const std::string pdf = read_file(f);
      bytes += docs::extract(f.filename().string(), pdf, limits).front().text.size();
    });
  }
  pool.wait_idle_until(Clock::now() + std::chrono::hours(1));
  return bytes;
}

// The same in-memory documents read by `read` (in this process or in workers), from `threads`
// threads at once.
std::size_t run_set(const std::vector<std::string>& documents, verquill::common::ThreadPool& pool,
                    const std::function<std::size_t(const std::string&)>& read) {
  std::atomic<std::size_t> bytes{0};
  for (const auto& d : documents) {
    pool.try_submit([&, d = &d] { bytes += read(*d); });
  }
  pool.wait_idle_until(Clock::now() + std::chrono::hours(1));
  return bytes;
}

// A Word file of `paragraphs` paragraphs of prose (an ordinary contract runs to a few hundred).
std::string prose_docx(std::mt19937& rng, int paragraphs) {
  const std::string w = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";
  std::string body;
  for (int p = 0; p < paragraphs; ++p) {
    body += "<w:p><w:r><w:t xml:space=\"preserve\">" + page_text(rng, 2) + "</w:t></w:r></w:p>";
  }
  const std::string document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<w:document " + w +
                               "><w:body>" + body + "</w:body></w:document>";
  const std::string package_rels =
      "<?xml version=\"1.0\"?>\n<Relationships "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
      "Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
      "officeDocument\" Target=\"word/document.xml\"/></Relationships>";
  const std::string types =
      "<?xml version=\"1.0\"?>\n<Types "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default "
      "Extension=\"xml\" ContentType=\"application/xml\"/><Override "
      "PartName=\"/word/document.xml\" "
      "ContentType=\"application/"
      "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>";
  return fixtures::zip({{"[Content_Types].xml", types},
                        {"_rels/.rels", package_rels},
                        {"word/document.xml", document}});
}

std::size_t text_bytes(const std::vector<docs::Document>& documents) {
  std::size_t n = 0;
  for (const auto& d : documents) n += d.text.size();
  return n;
}

// CPU time (user and system) of this process and of its waited-for children so far.
double cpu_seconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    getrusage(who, &usage);
    total += usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
             usage.ru_stime.tv_usec / 1e6;
  }
  return total;
}

// CPU seconds of each timed run, by the label of the mode, for the summary.
std::map<std::string, std::vector<double>> g_cpu;

double seconds(const std::function<void()>& work, const std::string& label = "") {
  const double cpu = cpu_seconds();
  const auto start = Clock::now();
  work();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  if (!label.empty()) g_cpu[label].push_back(cpu_seconds() - cpu);
  return wall;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string words_of(const std::string& text) {
  std::istringstream in(text);
  std::string word, out;
  while (in >> word) out += word + " ";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int files_n = 40, pages_n = 25, rounds = 5, ocr_pages = 6;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--files") files_n = value;
    if (flag == "--pages") pages_n = value;
    if (flag == "--rounds") rounds = value;
    if (flag == "--ocr-pages") ocr_pages = value;
  }
  char pattern[] = "/tmp/documents-bench-XXXXXX";
  const fs::path dir = mkdtemp(pattern);

  std::mt19937 rng(12345);
  std::vector<fs::path> files;
  std::size_t total_bytes = 0;
  for (int f = 0; f < files_n; ++f) {
    std::vector<std::string> pages;
    for (int p = 0; p < pages_n; ++p) pages.push_back(page_text(rng, 38));
    const std::string pdf = fixtures::text_pdf(pages);
    total_bytes += pdf.size();
    files.push_back(dir / ("doc" + std::to_string(f) + ".pdf"));
    std::ofstream(files.back(), std::ios::binary) << pdf;
  }
  const int total_pages = files_n * pages_n;
  std::printf("corpus: %d PDFs x %d pages (%d pages, %.1f MB), %d rounds\n", files_n, pages_n,
              total_pages, total_bytes / 1e6, rounds);

  docs::Limits limits;
  limits.max_time = std::chrono::hours(1);
  // Same words as pdftotext on the first file.
  {
    const fs::path out = dir / "check.txt";
    wait_child(spawn(pdftotext(files[0], out.string())));
    const std::string peer = words_of(read_file(out));
    const std::string ours = words_of(docs::extract("x", read_file(files[0]), limits)[0].text);
    std::printf("output check: %s (%zu words)\n",
                peer == ours ? "same words as pdftotext" : "DIFFERS",
                static_cast<std::size_t>(std::count(ours.begin(), ours.end(), ' ')));
    if (peer != ours) return 1;
  }

  verquill::common::ThreadPool one(1), two(2);
  std::vector<double> peer1, peer2, ours1, ours2;
  run_ours(files, two, limits);  // warm the page cache and both threads
  for (int r = 0; r < rounds; ++r) {
    peer1.push_back(seconds([&] { run_pdftotext(files, 1); }, "pdftotext one core"));
    ours1.push_back(seconds([&] { run_ours(files, one, limits); }, "documents one core"));
    peer2.push_back(seconds([&] { run_pdftotext(files, 2); }, "pdftotext two cores"));
    ours2.push_back(seconds([&] { run_ours(files, two, limits); }, "documents two cores"));
  }
  const double p1 = median(peer1), p2 = median(peer2), o1 = median(ours1), o2 = median(ours2);
  std::printf(
      "RESULT pdf one core:  pdftotext %.3f s (%.0f pages/s), documents %.3f s (%.0f pages/s), "
      "ratio documents/pdftotext %.2f (goal <= 1.2)\n",
      p1, total_pages / p1, o1, total_pages / o1, o1 / p1);
  std::printf(
      "RESULT pdf two cores: pdftotext %.3f s (%.0f pages/s), documents %.3f s (%.0f pages/s), "
      "ratio documents/pdftotext %.2f; documents two cores / pdftotext one core %.2f "
      "(goal < 1)\n",
      p2, total_pages / p2, o2, total_pages / o2, o2 / p2, o2 / p1);

  std::printf(
      "cpu seconds per run (median; a machine busy with other work stretches wall "
      "times but not these):");
  for (const auto& [label, values] : g_cpu) std::printf(" %s %.3f;", label.c_str(), median(values));
  std::printf(" load average at the end %s\n", [] {
    static std::string text;
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    text = one + " " + five + " " + fifteen;
    return text.c_str();
  }());

  if (ocr_pages > 0) {
    std::vector<fs::path> scans;
    for (int i = 0; i < ocr_pages; ++i) {
      scans.push_back(dir / ("scan" + std::to_string(i) + ".pdf"));
      std::ofstream(scans.back(), std::ios::binary)
          << fixtures::scanned_pdf(page_text(rng, 30), 300, 792);
    }
    std::printf("ocr: %d full letter pages at 300 dpi, 30 lines each\n", ocr_pages);
    run_ours(scans, one, limits);  // the engines load on first use
    run_ours(scans, two, limits);
    std::vector<double> peer1_ocr, peer2_ocr, ours1_ocr, ours2_ocr;
    const int ocr_rounds = std::max(1, rounds / 2);
    for (int r = 0; r < ocr_rounds; ++r) {
      peer1_ocr.push_back(seconds([&] { run_peer(scans, 1, peer_ocr); }));
      ours1_ocr.push_back(seconds([&] { run_ours(scans, one, limits); }));
      peer2_ocr.push_back(seconds([&] { run_peer(scans, 2, peer_ocr); }));
      ours2_ocr.push_back(seconds([&] { run_ours(scans, two, limits); }));
    }
    const char* omp = std::getenv("OMP_THREAD_LIMIT");
    std::printf(
        "RESULT ocr one core:  pdftoppm+tesseract %.2f pages/s, documents %.2f pages/s "
        "(peer's OMP_THREAD_LIMIT=%s)\n",
        ocr_pages / median(peer1_ocr), ocr_pages / median(ours1_ocr), omp ? omp : "unset");
    std::printf("RESULT ocr two cores: pdftoppm+tesseract %.2f pages/s, documents %.2f pages/s\n",
                ocr_pages / median(peer2_ocr), ocr_pages / median(ours2_ocr));
  }
  {
    // The service's workers against this process, two documents at a time, per kind.
    const char* binary = std::getenv("VERQUILL_SERVICE_BINARY");
    verquill::ingestion::ExtractionWorkersOptions options;
    options.executable = binary ? binary : VERQUILL_BINARY;
    options.workers = 2;
    verquill::ingestion::ExtractionWorkers workers(options, {});
    std::map<std::string, std::vector<std::string>> sets;
    for (const auto& f : files) sets["pdf"].push_back(read_file(f));
    for (int i = 0; i < files_n * 2; ++i) sets["docx"].push_back(prose_docx(rng, 300));
    for (int i = 0; i < files_n * 2; ++i) {
      sets["email"].push_back(fixtures::mail(
          "Subject " + std::to_string(i), page_text(rng, 20),
          {{"exhibit.pdf", "application/pdf", fixtures::text_pdf({page_text(rng, 38)})}}));
    }
    for (int i = 0; i < std::max(2, ocr_pages); ++i) {
      sets["ocr"].push_back(fixtures::scanned_pdf(page_text(rng, 30), 300, 792));
    }
    const auto in_process = [&](const std::string& d) {
      return text_bytes(docs::extract("bench", d, limits));
    };
    const auto in_workers = [&](const std::string& d) {
      return text_bytes(workers.extract("bench", d, limits));
    };
    for (const auto& [kind, documents] : sets) {
      if (run_set(documents, two, in_process) != run_set(documents, two, in_workers)) {
        std::printf("workers %s: the workers' text DIFFERS\n", kind.c_str());
        return 1;
      }
      std::vector<double> here, there;
      const int set_rounds = kind == "ocr" ? std::max(1, rounds / 2) : rounds;
      for (int r = 0; r < set_rounds; ++r) {
        here.push_back(seconds([&] { run_set(documents, two, in_process); }));
        there.push_back(seconds([&] { run_set(documents, two, in_workers); }));
      }
      const double h = median(here), t = median(there);
      std::printf(
          "RESULT workers %-5s (%zu documents, two at a time): in process %.3f s, in workers "
          "%.3f s, throughput workers/in-process %.2f (goal >= 0.90)\n",
          kind.c_str(), documents.size(), h, t, h / t);
    }
  }
  fs::remove_all(dir);
  return 0;
}
