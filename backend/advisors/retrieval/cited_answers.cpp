#include "backend/advisors/retrieval/cited_answers.h"

#include <charconv>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "backend/advisors/advisors.h"
#include "backend/advisors/retrieval/citations.h"
#include "backend/advisors/retrieval/nodes/answer.h"
#include "backend/core/errors.h"
#include "backend/logging.h"
#include "text_search/text_index.h"
#include "text_splitter/utf8.h"

namespace verquill::advisors::retrieval {

using platform::http::Arguments;
using platform::http::Json;
using platform::http::Reply;
namespace cit = citations;
namespace ts = platform::text_search;

namespace {

// What a question retrieved: the passages in the order they are numbered, and the distinct
// sources they came from.
struct Retrieved {
  std::vector<cit::Passage> passages;
  std::vector<std::string> sources;  // sorted by code point
};

// Reciprocal rank fusion: a chunk scores the sum, over the lists that hold it, of
// 1 / (RRF_K + its rank there), ranks counted from 1.
constexpr double RRF_K = 60;
// Words of the question in more than this fraction of a case's chunks are left out of the search
// by words (their weight is next to nothing).
constexpr double COMMON_WORDS_ABOVE = 0.5;

// Retrieved chunks of one case, in the order they go to the model.
struct CaseChunks {
  std::vector<cases::RetrievedChunk> chunks;
  std::vector<std::string> sources;  // distinct, sorted
};

// The chunks of both lists by their fused score, the best `top_k`; equal scores in the order
// they were first met, the list by vectors before the list by words.
std::vector<cases::RetrievedChunk> fused(cases::QueryResult by_vector, cases::CaseSearch by_words,
                                         std::size_t top_k) {
  struct Entry {
    cases::RetrievedChunk chunk;
    double score = 0;
  };
  std::vector<Entry> entries;
  std::unordered_map<std::string, std::size_t> by_id;
  auto add = [&](const std::string& id, cases::RetrievedChunk& chunk, std::size_t rank) {
    const auto [it, inserted] = by_id.try_emplace(id, entries.size());
    if (inserted) entries.push_back({std::move(chunk), 0});
    entries[it->second].score += 1.0 / (RRF_K + static_cast<double>(rank));
  };
  for (std::size_t i = 0; i < by_vector.chunks.size(); ++i) {
    add(by_vector.ids[i], by_vector.chunks[i], i + 1);
  }
  for (std::size_t i = 0; i < by_words.hits.size(); ++i) {
    add(by_words.hits[i].id, by_words.hits[i].chunk, i + 1);
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.score > b.score; });
  if (entries.size() > top_k) entries.resize(top_k);
  std::vector<cases::RetrievedChunk> out;
  out.reserve(entries.size());
  for (auto& entry : entries) out.push_back(std::move(entry.chunk));
  return out;
}

// One case's chunks for the question as RETRIEVAL_MODE says: its nearest by the embedding
// (within the distance cut-off), its best by BM25 over the question's words, or the two lists,
// each 3 x top_k deep, fused.
CaseChunks retrieve_case(const core::Services& services, const std::string& case_id,
                         cases::QueryEmbedding& embedding, const ts::QueryNode& words,
                         long long top_k) {
  const cases::CaseStore& store = services.cases;
  const std::string& mode = services.settings.RETRIEVAL_MODE;
  // any_word_of gives an empty any_of for a question without a word.
  const bool has_words = words.kind != ts::QueryNode::Kind::any_of || !words.children.empty();
  CaseChunks out;
  if (top_k <= 0) return out;
  if (mode == "vector") {
    auto found = store.query_case(case_id, embedding, top_k);
    out.chunks = std::move(found.chunks);
    out.sources = std::move(found.sources);
    return out;
  }
  if (mode == "keyword") {
    if (has_words) {
      auto found =
          store.search(case_id, words, static_cast<std::size_t>(top_k), 0, COMMON_WORDS_ABOVE);
      for (auto& hit : found.hits) out.chunks.push_back(std::move(hit.chunk));
    }
  } else {
    const long long depth = 3 * top_k;
    auto by_vector = store.query_case(case_id, embedding, depth);
    cases::CaseSearch by_words;
    if (has_words) {
      by_words =
          store.search(case_id, words, static_cast<std::size_t>(depth), 0, COMMON_WORDS_ABOVE);
    }
    logging::app().debug("Hybrid retrieval in case {}: {} by vector, {} by words", case_id,
                         by_vector.chunks.size(), by_words.hits.size());
    out.chunks = fused(std::move(by_vector), std::move(by_words), static_cast<std::size_t>(top_k));
  }
  std::set<std::string> sources;
  for (const auto& chunk : out.chunks) {
    if (chunk.metadata.source) sources.insert(*chunk.metadata.source);
  }
  out.sources.assign(sources.begin(), sources.end());
  return out;
}

// Each case's chunks (retrieve_case), numbered from 1 in the order of the cases, each case's in
// the order retrieved. A passage's window runs from its chunk's start to the end of the next
// chunk of the same document, read from the document's kept text, so that a quote may run on
// into it.
Retrieved retrieve(const core::Services& services, const CitedQuestion& question) {
  const cases::CaseStore& store = services.cases;
  Retrieved out;
  std::set<std::string> sources;
  cases::QueryEmbedding embedding(store.embedding_function(), question.question);
  ts::QueryNode words;
  words.kind = ts::QueryNode::Kind::any_of;
  if (services.settings.RETRIEVAL_MODE != "vector") words = ts::any_word_of(question.question);
  for (const auto& case_id : question.case_ids) {
    auto found = retrieve_case(services, case_id, embedding, words, question.top_k);
    sources.insert(found.sources.begin(), found.sources.end());
    std::vector<std::string> next_ids;
    for (const auto& chunk : found.chunks) {
      const auto& m = chunk.metadata;
      if (m.source && m.chunk_index) {
        next_ids.push_back(cases::chunk_id(case_id, *m.source, *m.chunk_index + 1));
      }
    }
    std::map<std::string, std::size_t> next_end;  // by the next chunk's id
    for (const auto& next : store.chunks_by_ids(case_id, next_ids)) {
      const auto& m = next.metadata;
      if (m.source && m.chunk_index && m.char_end) {
        next_end[cases::chunk_id(case_id, *m.source, *m.chunk_index)] = *m.char_end;
      }
    }
    for (auto& chunk : found.chunks) {
      const auto& m = chunk.metadata;
      cit::Passage p;
      p.n = static_cast<int>(out.passages.size()) + 1;
      p.case_id = case_id;
      p.source = m.source_or_unknown();
      p.chunk_length = platform::text::count_code_points(chunk.text);
      if (m.source && m.char_start && m.char_end) {
        std::size_t end = *m.char_end;
        if (m.chunk_index) {
          const auto it = next_end.find(cases::chunk_id(case_id, *m.source, *m.chunk_index + 1));
          if (it != next_end.end() && it->second > end) end = it->second;
        }
        std::optional<std::string> window;
        try {
          window = store.document_text(case_id, *m.source, *m.char_start, end - *m.char_start);
        } catch (const core::DocumentNotFound&) {
          // Deleted since the query: the chunk is all there is.
        }
        // The window must begin with the chunk itself, or the offsets would not hold.
        if (window && window->compare(0, chunk.text.size(), chunk.text) == 0) {
          p.window = std::move(*window);
          p.window_start = *m.char_start;
          p.chunk_length = *m.char_end - *m.char_start;
          if (m.page_start) p.page_at_start = static_cast<int>(*m.page_start);
        }
      }
      if (p.window.empty()) p.window = chunk.text;
      p.text = std::move(chunk.text);
      out.passages.push_back(std::move(p));
    }
  }
  out.sources.assign(sources.begin(), sources.end());
  return out;
}

std::vector<common::llm::ChatMessage> cited_messages(const std::string& question,
                                                     const std::vector<cit::Passage>& passages) {
  std::string user;
  user += "QUESTION:\n";
  user += question;
  user += "\n\nPASSAGES:\n";
  user += cit::format_passages(passages);
  return {{"system", cit::answer_instructions()}, {"user", std::move(user)}};
}

// What the service makes of the model's reply, as the citations event gives it: {sources,
// citations, sentences, groundedness}.
Json checked(const Retrieved& retrieved, const std::string& answer,
             const std::vector<cit::Quote>& quotes) {
  const std::vector<cit::Citation> citations = cit::verify_all(quotes, retrieved.passages);
  const auto sentences = cit::sentences(answer, citations);
  Json out;
  out["sources"] = retrieved.sources;
  out["citations"] = Json(citations);
  out["sentences"] = Json(sentences);
  out["groundedness"] = cit::groundedness(sentences);
  return out;
}

Json full_reply(const CitedQuestion& question, const Retrieved& retrieved,
                const std::string& answer, const std::vector<cit::Quote>& quotes) {
  Json reply;
  reply["question"] = question.question;
  reply["answer"] = answer;
  Json checks = checked(retrieved, answer, quotes);
  for (auto& [key, value] : checks.items()) reply[key] = std::move(value);
  return reply;
}

void log_verdicts(const CitedQuestion& question, const Json& reply) {
  std::size_t verified = 0;
  for (const auto& c : reply["citations"]) verified += c["verified"].get<bool>() ? 1 : 0;
  logging::app().info(
      "Cited answer for {} case(s): {} of {} citations verified, groundedness {:.2f}",
      question.case_ids.size(), verified, reply["citations"].size(),
      reply["groundedness"].get<double>());
}

}  // namespace

CitedQuestion cited_question(const core::Services& services, const Arguments& args) {
  CitedQuestion q;
  q.question = args.text("question");
  q.case_ids = args.list("case_ids");
  q.top_k = services.settings.TOP_K;
  if (const auto top_k = args.optional_text("top_k")) {
    long long value = 0;
    const auto* end = top_k->data() + top_k->size();
    const auto [ptr, ec] = std::from_chars(top_k->data(), end, value);
    if (ec != std::errc() || ptr != end || value < 1 || value > MAX_TOP_K) {
      throw core::InvalidRequest("top_k must be a whole number from 1 to " +
                                 std::to_string(MAX_TOP_K));
    }
    q.top_k = value;
  }
  return q;
}

Json ask_cited(const core::Services& services, const CitedQuestion& question) {
  core::throw_if_stopping(services.stopping);
  const Retrieved retrieved = retrieve(services, question);
  if (retrieved.passages.empty()) {
    return full_reply(question, retrieved, NO_MATCHING_DOCUMENTS, {});
  }
  const auto llm = services.chat_models.get_llm(0);
  const auto reply = llm->invoke(cited_messages(question.question, retrieved.passages));
  const auto parsed = cit::parse_reply(reply.content);
  Json out = full_reply(question, retrieved, parsed.answer, parsed.quotes);
  log_verdicts(question, out);
  return out;
}

std::string sse_event(std::string_view event, const Json& data) {
  return platform::http::server_sent_event(
      data.dump(-1, ' ', false, Json::error_handler_t::replace), event);
}

void stream_cited(const core::Services& services, const CitedQuestion& question,
                  const std::function<bool(std::string_view)>& send,
                  const std::stop_token& cancel) {
  try {
    core::throw_if_stopping(services.stopping);
    const Retrieved retrieved = retrieve(services, question);
    std::string answer;
    std::vector<cit::Quote> quotes;
    if (retrieved.passages.empty()) {
      answer = NO_MATCHING_DOCUMENTS;
      if (!send(sse_event("token", Json{{"text", answer}}))) return;
    } else {
      cit::AnswerStream shown;
      bool gone = false;
      auto forward = [&](std::string_view text) {
        if (text.empty() || gone) return;
        if (!send(sse_event("token", Json{{"text", std::string(text)}}))) gone = true;
      };
      const auto llm = services.chat_models.get_llm(0);
      const auto reply = llm->stream(
          cited_messages(question.question, retrieved.passages),
          [&](std::string_view delta) { forward(shown.feed(delta)); }, cancel);
      forward(shown.finish());
      if (gone) return;
      auto parsed = cit::parse_reply(reply.content);
      answer = std::move(parsed.answer);
      quotes = std::move(parsed.quotes);
    }
    const Json checks = checked(retrieved, answer, quotes);
    log_verdicts(question, checks);
    if (!send(sse_event("citations", checks))) return;
    send(sse_event("done", Json::object()));
  } catch (const core::ServiceStopping&) {
    if (cancel.stop_requested() && !services.stopping.stop_requested()) {
      logging::app().info("Cited answer cancelled: the client went away");
      return;
    }
    send(sse_event("error", Json{{"detail", "Service stopping"}}));
  } catch (const core::DomainError& e) {
    send(sse_event("error", Json{{"detail", e.what()}}));
  } catch (...) {
    const std::string message = logging::current_failure_message();
    logging::app().error("Error in ask: {}", message);
    send(sse_event("error", Json{{"detail", "Question failed: " + message}}));
  }
}

platform::http::Handler ask_with_citations(const core::Services& services) {
  return [&services](const Arguments& args) {
    const CitedQuestion question = cited_question(services, args);
    const auto accept = args.optional_text("accept");
    if (accept && accept->find("text/event-stream") != std::string::npos) {
      return Reply::event_stream([&services, question](platform::http::ReplyStream& stream) {
        // The model's call ends when the client goes or the service stops.
        std::stop_source cancel;
        std::stop_callback on_gone(stream.disconnected(), [&] { cancel.request_stop(); });
        std::stop_callback on_stop(services.stopping, [&] { cancel.request_stop(); });
        stream_cited(
            services, question, [&](std::string_view bytes) { return stream.send(bytes); },
            cancel.get_token());
      });
    }
    return Reply::json(ask_cited(services, question));
  };
}

platform::http::Handler start_ask_job(const core::Services& services) {
  return [&services](const Arguments& args) {
    const CitedQuestion question = cited_question(services, args);
    core::jobs::Job job;
    job.label = "cited answer";
    job.case_id = question.case_ids.empty() ? std::string() : question.case_ids.front();
    job.body = [&services, question](const std::string&) { return ask_cited(services, question); };
    const std::string job_id = services.jobs.start(std::move(job));
    logging::app().info("Started background cited-answer job {} for {} case(s)", job_id,
                        question.case_ids.size());
    return Reply::json(pending_job_reply(job_id));
  };
}

}  // namespace verquill::advisors::retrieval
