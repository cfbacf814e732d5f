// Text recognition with Tesseract: one engine per thread and language set, made on first use.
#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "documents/extractors.h"

namespace platform::documents {
namespace {

struct EngineEnd {
  void operator()(tesseract::TessBaseAPI* api) const {
    api->End();
    delete api;
  }
};
using Engine = std::unique_ptr<tesseract::TessBaseAPI, EngineEnd>;

// A Tesseract engine loaded with `languages`, or null when they cannot be loaded. Engines are
// made one at a time: some of Tesseract's variables ("debug_file" among them) are global to the
// library, and setting them from two threads at once is a data race.
Engine make_engine(const std::string& languages) {
  static std::mutex setup;
  std::lock_guard lock(setup);
  Engine api(new tesseract::TessBaseAPI());
  // Tesseract's diagnostics go to the debug file rather than to stderr.
  api->SetVariable("debug_file", "/dev/null");
  if (api->Init(nullptr, languages.c_str()) != 0) return nullptr;
  api->SetVariable("debug_file", "/dev/null");
  api->SetPageSegMode(tesseract::PSM_AUTO);
  return api;
}

bool well_formed_language(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

std::vector<std::string> language_list(const std::string& languages) {
  std::vector<std::string> out;
  std::size_t begin = 0;
  for (;;) {
    const auto end = languages.find('+', begin);
    out.push_back(languages.substr(begin, end == std::string::npos ? end : end - begin));
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return out;
}

}  // namespace

void check_ocr_languages(const std::string& languages) {
  for (const auto& name : language_list(languages)) {
    if (!well_formed_language(name)) {
      throw ExtractionFailed("malformed OCR language '" + name + "' in '" + languages + "'");
    }
  }
  // Tesseract loads a set whose first language is there and skips the others quietly, so each
  // one is tried alone.
  for (const auto& name : language_list(languages)) {
    if (!make_engine(name)) throw ExtractionFailed("OCR language '" + name + "' is not installed");
  }
}

namespace detail {

std::string recognise(const unsigned char* pixels, int width, int height, int stride, int dpi,
                      const Budget& budget, std::vector<RecognisedWord>* words) {
  // Engines are not thread-safe; each thread keeps its own, for as long as it lives.
  thread_local std::map<std::string, Engine> engines;
  const std::string& languages = budget.limits().ocr_languages;
  auto found = engines.find(languages);
  if (found == engines.end()) {
    for (const auto& name : language_list(languages)) {
      if (!well_formed_language(name)) {
        throw ExtractionFailed("OCR failed: malformed language '" + languages + "'");
      }
    }
    Engine engine = make_engine(languages);
    if (!engine) throw ExtractionFailed("OCR failed: languages '" + languages + "' not installed");
    found = engines.emplace(languages, std::move(engine)).first;
  }
  // Tesseract would run parts of each page on a team of OpenMP threads of its own, which spin
  // while they wait. Pages are recognised in parallel by the callers' threads instead, so the
  // OpenMP regions entered from this thread run on it alone (a setting of each thread).
  thread_local const bool single = [] {
    omp_set_max_active_levels(0);
    return true;
  }();
  (void)single;
  tesseract::TessBaseAPI& api = *found->second;
  // A page's text must not depend on the pages this thread read before it (of this document or
  // of another): a page image recognises it again to place its words. The LSTM recogniser keeps
  // nothing between pages, but the legacy classifier (when the languages' data selects it) adapts
  // to the shapes it has read; that is forgotten first.
  api.ClearAdaptiveClassifier();
  api.SetImage(pixels, width, height, 1, stride);
  api.SetSourceResolution(dpi);
  tesseract::ETEXT_DESC monitor;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        budget.deadline() - std::chrono::steady_clock::now())
                        .count();
  monitor.set_deadline_msecs(static_cast<int32_t>(std::clamp<long long>(left, 1, INT32_MAX)));
  const int status = api.Recognize(&monitor);
  if (status != 0 || monitor.deadline_exceeded()) {
    api.Clear();
    budget.check_time();
    throw ExtractionFailed("OCR failed on a scanned page");
  }
  std::unique_ptr<char[]> text(api.GetUTF8Text());
  if (words) {
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (it) {
      do {
        if (it->Empty(tesseract::RIL_WORD)) continue;
        RecognisedWord word;
        it->BoundingBox(tesseract::RIL_WORD, &word.left, &word.top, &word.right, &word.bottom);
        std::unique_ptr<char[]> word_text(it->GetUTF8Text(tesseract::RIL_WORD));
        if (word_text) word.text = word_text.get();
        words->push_back(std::move(word));
      } while (it->Next(tesseract::RIL_WORD));
    }
  }
  api.Clear();
  return text ? std::string(text.get()) : std::string();
}

}  // namespace detail
}  // namespace platform::documents
