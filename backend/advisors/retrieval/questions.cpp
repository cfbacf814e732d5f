#include "backend/advisors/retrieval/questions.h"

#include "backend/advisors/advisors.h"
#include "backend/advisors/retrieval/graph.h"
#include "backend/core/errors.h"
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
Reply answer_for_reply(const std::string& question, const std::vector<std::string>& case_ids,
                       const std::stop_token& stop) {
  try {
    return Reply::json(answer_record(question, run_rag_advisor(question, case_ids, stop)));
  } catch (const core::DomainError&) {
    throw;
  } catch (...) {
    const std::string message = logging::current_failure_message();
    logging::log_failure(logging::app(), "Question failed: " + message);
    throw HttpError(500, message);
  }
}

// The body of a question job, on a worker of the job executor: the job ends "done" with the
// answer record or "error" with the failure's message.
void _run_question(const std::string& job_id, const std::string& question,
                   const std::string& case_id, const std::stop_token& stop) {
  try {
    core::jobs::complete_job(job_id,
                             answer_record(question, run_rag_advisor(question, {case_id}, stop)));
    logging::app().info("Job {} completed for case {}", job_id, case_id);
  } catch (const core::DomainError&) {
    throw;  // the executor fails the job with its message
  } catch (...) {
    const std::string message = logging::current_failure_message();
    core::jobs::fail_job(job_id, message);
    logging::log_failure(logging::app(), "Job " + job_id + " failed: " + message);
  }
}

}  // namespace

platform::http::Handler ask_question(const core::Services& services) {
  return [stop = services.stopping](const Arguments& args) {
    return answer_for_reply(args.text("question"), {args.text("case_id")}, stop);
  };
}

platform::http::Handler ask_question_multi(const core::Services& services) {
  return [stop = services.stopping](const Arguments& args) {
    return answer_for_reply(args.text("question"), args.list("case_ids"), stop);
  };
}

platform::http::Handler start_question_job(const core::Services& services) {
  return [&jobs = services.jobs, stop = services.stopping](const Arguments& args) {
    const std::string question = args.text("question");
    const std::string case_id = args.text("case_id");
    const std::string job_id = jobs.start([question, case_id, stop](const std::string& id) {
      _run_question(id, question, case_id, stop);
    });
    logging::app().info("Started background question job {} for case {}", job_id, case_id);
    return Reply::json(pending_job_reply(job_id));
  };
}

}  // namespace verquill::advisors::retrieval
