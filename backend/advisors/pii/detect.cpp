/*
 * Produces one written PII report for a whole case. The chunks are cut, in corpus order, into
 * batches that fit a model call, and the pool sends each batch to the model. A single report is
 * the answer as it stands; several are joined under numbered headings and merged by one more call.
 * Reports are stored on the calling thread, but batch progress is posted from the pool's threads,
 * so the progress function must bear concurrent calls.
 */
#include <algorithm>
#include <string_view>

#include "backend/advisors/pii/analyses.h"
#include "backend/advisors/pii/corpus.h"
#include "backend/advisors/pii/fan_out.h"
#include "backend/advisors/pii/prompts.h"
#include "backend/advisors/pii/text.h"
#include "backend/common/llm.h"
#include "backend/core/errors.h"
#include "backend/logging.h"

namespace verquill::advisors::pii {
namespace {

// A run of consecutive chunks [begin, end) sent together in one call.
struct Batch {
  std::size_t begin;
  std::size_t end;
};

// The number is the chunk's place in the whole corpus, counted from 1. The fixed text must match
// the literal measured in make_batches, or batches would be cut at a wrong length.
std::string part_head(std::size_t number, const std::string& source) {
  return "[Chunk " + std::to_string(number) + "] Source: " + source + "\n";
}

// Cuts the corpus into batches whose parts add up to at most MAX_CONTEXT_CHARS, except a batch
// of one longer part.
std::vector<Batch> make_batches(const Corpus& corpus) {
  // Many chunks share a source, so each name is measured once and looked up by index.
  std::vector<std::size_t> source_lengths;
  source_lengths.reserve(corpus.sources.size());
  for (const auto& s : corpus.sources) source_lengths.push_back(code_points(s));

  std::vector<Batch> batches;
  Batch current{0, 0};
  std::size_t running = 0;
  for (std::size_t i = 0; i < corpus.chunk_texts.size(); ++i) {
    // Measures the head without building it. The fixed text has 18 characters, so chunk 12 of a
    // source named "a.pdf" has a head of 18 + 2 + 5 = 25.
    const std::size_t head = std::string_view("[Chunk ] Source: \n").size() +
                             std::to_string(i + 1).size() + source_lengths[corpus.source_of[i]];
    const std::size_t length = head + code_points(corpus.chunk_texts[i]);
    // Only a batch that already holds a part can be closed, so an oversized part gets a batch of
    // its own and no batch is empty. Parts of 70000, 40000 and 30000 characters make two batches:
    // the first two add up to 110000, and the third would bring that to 140000.
    if (current.end > current.begin && running + length > MAX_CONTEXT_CHARS) {
      batches.push_back(current);
      current = Batch{i, i};
      running = 0;
    }
    current.end = i + 1;
    running += length;
  }
  // The loop closes a batch only when the next part does not fit, so the last one is still open
  // here. An empty corpus gives no batches.
  if (current.end > current.begin) batches.push_back(current);
  return batches;
}

// Chunk numbers run on from batch to batch, so a report's chunk references stay unique once the
// reports are joined. The separators come on top of the measured length.
std::string batch_context(const Corpus& corpus, const Batch& batch) {
  static constexpr std::string_view SEPARATOR = "\n\n---\n\n";
  std::string context;
  for (std::size_t i = batch.begin; i < batch.end; ++i) {
    if (i > batch.begin) context += SEPARATOR;
    context += part_head(i + 1, corpus.sources[corpus.source_of[i]]);
    context += corpus.chunk_texts[i];
  }
  return context;
}

// Every outcome is built here, so a reply for an empty case has the same keys in the same order as
// a full one.
Json detection_reply(const std::string& case_id, std::size_t total, std::size_t analyzed,
                     Json sources, std::string analysis, std::string summary) {
  Json reply = Json::object();
  reply["case_id"] = case_id;
  reply["total_chunks"] = total;
  reply["chunks_analyzed"] = analyzed;
  reply["sources_analyzed"] = std::move(sources);
  reply["analysis"] = std::move(analysis);
  reply["summary"] = std::move(summary);
  return reply;
}

Json run_detection(const core::Services& services, const cases::CaseReader& collection,
                   const std::string& case_id, const Progress& post_progress) {
  const std::size_t doc_count = collection.count();
  if (doc_count == 0) {
    return detection_reply(case_id, 0, 0, Json::array(), "No documents found in this case.",
                           "No documents to analyze.");
  }
  logging::app().info("PII detect: retrieving {} chunks from case {}", doc_count, case_id);
  post_progress("Retrieving " + std::to_string(doc_count) + " chunks" + ELLIPSIS);

  const Corpus corpus = _get_all_documents(collection);
  if (corpus.chunk_texts.empty()) {
    return detection_reply(case_id, doc_count, 0, Json::array(), "No documents could be retrieved.",
                           "Failed to retrieve documents.");
  }
  // Sorts a copy, because source_of holds indices into corpus.sources and the batch heads still
  // need them.
  std::vector<std::string> sources = corpus.sources;
  std::sort(sources.begin(), sources.end());

  const auto llm = services.chat_models.get_llm(0);
  const std::vector<Batch> batches = make_batches(corpus);
  const std::size_t batch_count = batches.size();

  // One slot per batch: reports finish in any order, but the joined text must follow the order of
  // the corpus.
  std::vector<std::string> reports(batch_count);
  run_in_completion_order<std::string>(
      services.stopping, batch_count,
      [&](std::size_t k) {
        const Batch& batch = batches[k];
        const std::string prompt = detection_prompt(batch_context(corpus, batch));
        logging::app().info("PII detect batch {}/{} ({} chunks)", k + 1, batch_count,
                            batch.end - batch.begin);
        post_progress("Analyzing batch " + std::to_string(k + 1) + " of " +
                      std::to_string(batch_count) + ELLIPSIS);
        const auto reply = llm->invoke({{"user", prompt}});
        return std::string(strip_whitespace(reply.content));
      },
      [&](std::size_t k, std::string report) { reports[k] = std::move(report); });

  std::string analysis;
  // The corpus has at least one chunk here, so there is at least one batch and a first report to
  // take.
  if (batch_count == 1) {
    analysis = std::move(reports[0]);
  } else {
    std::string combined;
    for (std::size_t k = 0; k < batch_count; ++k) {
      if (k > 0) combined += "\n\n";
      combined += "=== Batch " + std::to_string(k + 1) + " Analysis ===\n" + reports[k];
    }
    // The pool checks for a stop before each of its steps, but this last call is made outside the
    // pool and needs its own check.
    core::throw_if_stopping(services.stopping);
    post_progress(std::string("Consolidating batch results") + ELLIPSIS);
    const std::string prompt = std::string(PII_CONSOLIDATION_PREFIX) + combined;
    logging::app().info("Consolidating {} batch results into a single PII report", batch_count);
    analysis = std::string(strip_whitespace(llm->invoke({{"user", prompt}}).content));
  }

  // This is the number of chunks actually read, which can be lower than the earlier count when
  // reading ended early; the reply carries both.
  const std::size_t analyzed = corpus.chunk_texts.size();
  const std::string summary = "Comprehensively analyzed all " + std::to_string(analyzed) +
                              " document chunks from " + std::to_string(sources.size()) +
                              " source file(s) for PII violations.";
  return detection_reply(case_id, doc_count, analyzed, Json(sources), std::move(analysis), summary);
}

}  // namespace

Json detect_pii(const core::Services& services, const std::string& case_id,
                const Progress& progress) {
  const auto collection = _get_collection(services.cases, case_id);
  // Lets the code below post progress without testing for an empty function each time.
  const Progress post = progress ? progress : [](const std::string&) {};
  return run_detection(services, collection, case_id, post);
}

}  // namespace verquill::advisors::pii
