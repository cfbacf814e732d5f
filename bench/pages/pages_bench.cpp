// Page images: the time to render one page of a PDF to PNG with a passage highlighted, in this
// process and through an extraction worker, against a goal of 200 ms a page. A typical text page
// (letter size, 45 lines of prose) at 150 dpi, with and without a highlight; then a scanned page
// (no text layer), whose highlight needs the page recognised again to place its words.
//
//   pages_bench [--rounds R] [--ocr-rounds K] [--dpi D]
//
// The worker is the build's verquill executable, or VERQUILL_SERVICE_BINARY. Prints the median
// of each mode over its rounds, the PNG's size and the ratio to the goal.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "backend/ingestion/extraction_workers.h"
#include "bench_args.h"
#include "documents/documents.h"
#include "documents/pages.h"
#include "fixtures.h"

namespace {

namespace docs = platform::documents;
using Clock = std::chrono::steady_clock;

constexpr double GOAL_MS = 200.0;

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

double median_ms(std::size_t rounds, const std::function<void()>& run) {
  std::vector<double> times;
  for (std::size_t r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    run();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return bench::median(times);
}

// A passage of about three lines from the middle of the page's text, in code points.
docs::TextRange passage_of(const std::string& page) {
  const std::size_t first = page.size() / 2;
  return {first, first + 3 * 61};
}

void report(const char* what, std::size_t rounds, int dpi, const docs::PageImage& image,
            double ms) {
  std::printf(
      "RESULT %-38s %zu rounds: median %7.1f ms (%dx%d at %d dpi, PNG %zu KB), ratio to the "
      "%.0f ms goal %.2f\n",
      what, rounds, ms, image.width, image.height, image.dpi, image.png.size() / 1024, GOAL_MS,
      ms / GOAL_MS);
  (void)dpi;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t rounds = bench::option(argc, argv, "rounds", 15);
  const std::size_t ocr_rounds = bench::option(argc, argv, "ocr-rounds", 5);
  const int dpi = static_cast<int>(bench::option(argc, argv, "dpi", docs::DEFAULT_RENDER_DPI));
  std::mt19937 rng(7);
  docs::Limits limits;

  const std::string text_pdf = fixtures::text_pdf({page_text(rng, 45)});
  const std::string scan_pdf = fixtures::scanned_pdf(page_text(rng, 30), 300, 792);
  const std::string text_page = docs::extract("text.pdf", text_pdf, limits).at(0).text;
  const std::string scan_page = docs::extract("scan.pdf", scan_pdf, limits).at(0).text;
  const docs::TextRange text_passage = passage_of(text_page);
  const docs::TextRange scan_passage = passage_of(scan_page);
  std::printf(
      "text page: %zu code points, highlight [%zu, %zu); scanned page: %zu bytes of OCR text\n",
      text_page.size(), text_passage.first, text_passage.second, scan_page.size());

  const char* binary = std::getenv("VERQUILL_SERVICE_BINARY");
  verquill::ingestion::ExtractionWorkersOptions options;
  options.executable = binary ? binary : VERQUILL_BINARY;
  options.workers = 1;
  verquill::ingestion::ExtractionWorkers workers(options, {});

  struct Mode {
    const char* name;
    const std::string* pdf;
    std::optional<docs::TextRange> highlight;
    bool in_worker;
    std::size_t rounds;
  };
  const std::vector<Mode> modes = {
      {"text page, no highlight, in process", &text_pdf, std::nullopt, false, rounds},
      {"text page, highlight, in process", &text_pdf, text_passage, false, rounds},
      {"text page, highlight, worker", &text_pdf, text_passage, true, rounds},
      {"scanned page, no highlight, in process", &scan_pdf, std::nullopt, false, rounds},
      {"scanned page, highlight (OCR), in process", &scan_pdf, scan_passage, false, ocr_rounds},
      {"scanned page, highlight (OCR), worker", &scan_pdf, scan_passage, true, ocr_rounds},
  };
  for (const Mode& m : modes) {
    const auto render = [&] {
      return m.in_worker ? workers.render_page(*m.pdf, 1, dpi, m.highlight, limits)
                         : docs::render_page(*m.pdf, 1, dpi, m.highlight, limits);
    };
    const docs::PageImage image = render();  // a worker started, an OCR engine loaded
    if (m.in_worker && image.png != docs::render_page(*m.pdf, 1, dpi, m.highlight, limits).png) {
      std::printf("%s: the worker's image DIFFERS from this process's\n", m.name);
      return 1;
    }
    report(m.name, m.rounds, dpi, image, median_ms(m.rounds, [&] { render(); }));
  }
  return 0;
}
