#include "backend/advisors/retrieval/questions.h"

#include "backend/advisors/retrieval/graph.h"
#include "backend/core/jobs.h"
#include "backend/logging.h"

namespace verquill::advisors::retrieval {

using platform::http::Arguments;
using platform::http::HttpError;
using platform::http::Json;
using platform::http::Reply;

namespace {

// The answer record: {question, answer, sources}.
Json answer_record(const std::string& question, RagState&& state) {
  Json record;
  record["question"] = question;
  record["answer"] = std::move(state.answer);
  record["sources"] = std::move(state.sources);
  return record;
}

// Runs one question for a handler: the answer record, or a 500 carrying the failure's message
// (logged with its stack trace).
Reply answer_for_reply(const std::string& question, const std::vector<std::string>& case_ids) {
  try {
    return Reply::json(answer_record(question, run_rag_advisor(question, case_ids)));
  } catch (...) {
    const std::string message = logging::current_failure_message();
    logging::log_failure(logging::app(), "Question failed: " + message);
    throw HttpError(500, message);
  }
}

}  // namespace

// The body of a question job, on its own thread: the job ends "done" with the answer record or
// "error" with the failure's message.
void _run_question(const std::string& job_id, const std::string& question,
                   const std::string& case_id) {
  try {
    core::jobs::complete_job(job_id, answer_record(question, run_rag_advisor(question, {case_id})));
    logging::app().info("Job {} completed for case {}", job_id, case_id);
  } catch (...) {
    const std::string message = logging::current_failure_message();
    core::jobs::fail_job(job_id, message);
    logging::log_failure(logging::app(), "Job " + job_id + " failed: " + message);
  }
}

Reply ask_question(const Arguments& args) {
  return answer_for_reply(args.text("question"), {args.text("case_id")});
}

Reply ask_question_multi(const Arguments& args) {
  return answer_for_reply(args.text("question"), args.list("case_ids"));
}

Reply start_question_job(const Arguments& args) {
  const std::string question = args.text("question");
  const std::string case_id = args.text("case_id");
  const std::string job_id = core::jobs::create_job();
  core::jobs::start_background(
      [job_id, question, case_id] { _run_question(job_id, question, case_id); });
  logging::app().info("Started background question job {} for case {}", job_id, case_id);
  Json reply;
  reply["job_id"] = job_id;
  reply["status"] = "pending";
  return Reply::json(std::move(reply));
}

}  // namespace verquill::advisors::retrieval
