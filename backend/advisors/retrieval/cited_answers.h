#pragma once
// Answers with citations: a question over one or several cases is answered from passages of
// each case, numbered and sent to the model as data; the model cites them with [n] markers and
// quotes, for each passage it cites, the words it relies on. Every quote is then checked
// against the document by the service (citations.h) before it is reported as verified, and each
// sentence of the answer is marked supported or not.
//
// A case's passages are found as RETRIEVAL_MODE says: hybrid (the default) searches the case
// both by the question's words (BM25, the words in more than half its chunks left out) and by
// its embedding (the nearest within the distance cut-off), each list 3 x top_k deep, and keeps
// the best top_k by reciprocal rank fusion (a chunk scores the sum of 1 / (60 + its rank) over
// the lists that hold it); vector and keyword keep the top_k of one list.
//
// The answer is given whole (ask_cited), as a background job, or streamed as it is written
// (stream_cited): `token` events carrying the text as the model writes it, one `citations` event
// with the verified citations, sentences and groundedness, then `done`; a failure once the
// stream has begun ends it with an `error` event.
//
// Thread safety: the functions keep no state between calls; any number may run at once.
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/services.h"
#include "http/routes.h"

namespace verquill::advisors::retrieval {

struct CitedQuestion {
  std::string question;
  std::vector<std::string> case_ids;
  long long top_k = 0;  // passages per case
};

// The question of a request: its `question`, `case_ids` and optional `top_k` (TOP_K when
// absent; core::InvalidRequest when it is not a whole number from 1 to MAX_TOP_K).
CitedQuestion cited_question(const core::Services& services, const platform::http::Arguments& args);

inline constexpr long long MAX_TOP_K = 100;

// The whole reply: {question, answer, sources, citations, sentences, groundedness}.
platform::http::Json ask_cited(const core::Services& services, const CitedQuestion& question);

// The same answer as server-sent events, each handed to `send` as its wire text ("event: ...\n
// data: ...\n\n"); `send` returns false once the client has gone. `cancel` ends the model's
// call (the client went away, the service stops).
void stream_cited(const core::Services& services, const CitedQuestion& question,
                  const std::function<bool(std::string_view)>& send, const std::stop_token& cancel);

// One server-sent event on the wire.
std::string sse_event(std::string_view event, const platform::http::Json& data);

platform::http::Handler ask_with_citations(const core::Services& services);
platform::http::Handler start_ask_job(const core::Services& services);

}  // namespace verquill::advisors::retrieval
