#include "backend/advisors/retrieval/cited_answers.h"

#include <charconv>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "backend/advisors/advisors.h"
#include "backend/advisors/retrieval/citations.h"
#include "backend/advisors/retrieval/nodes/answer.h"
#include "backend/core/errors.h"
#include "backend/logging.h"
#include "text_splitter/utf8.h"

namespace verquill::advisors::retrieval {

using platform::http::Arguments;
using platform::http::Json;
using platform::http::Reply;
namespace cit = citations;

namespace {

// What a question retrieved: the passages in the order they are numbered, and the distinct
// sources they came from.
struct Retrieved {
  std::vector<cit::Passage> passages;
  std::vector<std::string> sources;  // sorted by code point
};

// Each case's nearest chunks, numbered from 1 in the order of the cases, nearest first. A
// passage's window runs from its chunk's start to the end of the next chunk of the same
// document, read from the document's kept text, so that a quote may run on into it.
Retrieved retrieve(const cases::CaseStore& store, const CitedQuestion& question) {
  Retrieved out;
  std::set<std::string> sources;
  cases::QueryEmbedding embedding(store.embedding_function(), question.question);
  for (const auto& case_id : question.case_ids) {
    auto found = store.query_case(case_id, embedding, question.top_k);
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
  const Retrieved retrieved = retrieve(services.cases, question);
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
    const Retrieved retrieved = retrieve(services.cases, question);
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
